// Listings of local folders; shares are in folder_samba_test.cpp.
#include "files/folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/format.h"
#include "files/messages.h"
#include "platform/platform.h"
#include "test_support.h"

namespace vorlo {
namespace {

using Names = std::vector<std::string>;

uniFilerInput named(std::string name) {
  uniFilerInput input;
  input.fileName = std::move(name);
  return input;
}

TEST(LocalFolder, ListsTheRegularFilesDirectlyInsideSortedByName) {
  test::ScopedTempDir dir;
  // A name beyond ASCII reaches the file system as written.
  const std::string accented = "Kass\xc3\xa9.log";
  for (const std::string& name : Names{"b.log", "a.log", "C.log", accented}) {
    test::writeFile(dir.path() / platform::pathFromUtf8(name), name);
  }
  std::filesystem::create_directories(dir.path() / "sub" / "deeper");
  test::writeFile(dir.path() / "sub" / "inner.log", "");
  const std::string folder = platform::pathToUtf8(dir.path());

  auto names = listFolder(named(folder));
  ASSERT_TRUE(names) << names.error().message();
  // Sorted byte by byte: capitals first.
  EXPECT_EQ(*names, (Names{"C.log", accented, "a.log", "b.log"}));
  auto empty =
      listFolder(named(platform::pathToUtf8(dir.path() / "sub" / "deeper")));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST(LocalFolder, WhatIsAFolderAndWhatHasNoListing) {
  test::ScopedTempDir dir;
  test::writeFile(dir.path() / "file.log", "x");
  const std::string folder = platform::pathToUtf8(dir.path());
  struct Case {
    std::string name;
    bool folder;
    bool listed;
  };
  const Case cases[] = {
      {folder, true, true},
      {platform::pathToUtf8(dir.path() / "file.log"), false, false},
      {platform::pathToUtf8(dir.path() / "missing"), false, false},
      {"http://127.0.0.1:1/logs/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto isDir = isFolder(named(c.name));
    ASSERT_TRUE(isDir) << isDir.error().message();
    EXPECT_EQ(*isDir, c.folder);
    auto names = listFolder(named(c.name));
    EXPECT_EQ(names.has_value(), c.listed);
    if (!names) {
      EXPECT_TRUE(names.error().message().starts_with(
          fillForm(kListingFolderError.text(), {""})))
          << names.error().message();
    }
  }
  EXPECT_EQ(listFolder(named("http://127.0.0.1:1/logs/")).error().message(),
            fillForm(kListingFolderError.text(), {kHttpHasNoListing}));
}

}  // namespace
}  // namespace vorlo
