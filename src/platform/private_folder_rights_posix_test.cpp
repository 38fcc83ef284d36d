// Elsewhere than on Windows the private folder is its owner's alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/private_folder.h"
#include "test_support.h"

namespace vorlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFolderRights, OwnerAloneAlsoForAFolderThatWasOpen) {
  vorlo::test::ScopedTempDir dir;
  const auto folder = dir.path() / "root";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(makePrivateFolder(folder));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace vorlo::platform
