// Removing a folder tree on Windows: everything below goes, read-only files
// too, and a link to a folder outside is removed as itself, leaving what it
// points to. Runs under Wine in CI.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "service/store/tree_removal.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

TEST(TreeRemovalWin32Test, RemovesADeepTreeWithReadOnlyFiles) {
  ScopedTempDir temp;
  fs::path deep = temp.path() / "tree";
  for (int level = 0; level < 40; ++level) deep /= "d";
  fs::create_directories(deep);
  writeFile(deep / "file", "x");
  writeFile(temp.path() / "tree" / "top", "y");
  ::SetFileAttributesW((deep / "file").wstring().c_str(),
                       FILE_ATTRIBUTE_READONLY);
  const auto removed = removeTreeNoFollow(temp.path() / "tree");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(temp.path() / "tree"));
  EXPECT_TRUE(removeTreeNoFollow(temp.path() / "tree"));
  EXPECT_TRUE(removeTreeNoFollow(temp.path() / "missing" / "below"));
}

TEST(TreeRemovalWin32Test, ALinkToAFolderIsRemovedAsItself) {
  ScopedTempDir temp;
  fs::create_directories(temp.path() / "outside");
  writeFile(temp.path() / "outside" / "kept", "k");
  fs::create_directories(temp.path() / "tree");
  const fs::path link = temp.path() / "tree" / "link";
  if (!::CreateSymbolicLinkW(link.wstring().c_str(),
                             (temp.path() / "outside").wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no folder links here: " << ::GetLastError();
  }
  const auto removed = removeTreeNoFollow(temp.path() / "tree");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(temp.path() / "tree"));
  EXPECT_TRUE(fs::exists(temp.path() / "outside" / "kept"));
}

}  // namespace
}  // namespace vorlo::service
