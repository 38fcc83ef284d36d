// The private folder on the system the test runs on: made with its
// parents, its rights set whether it was there or not
// (private_folder_rights_*_test.cpp read the rights back).
#include "platform/private_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace vorlo::platform {
namespace {

TEST(PrivateFolder, MadeWithItsParentsAndAgainWhenThere) {
  vorlo::test::ScopedTempDir dir;
  const auto folder = dir.path() / "Vorlo" / "installer-service";
  ASSERT_TRUE(makePrivateFolder(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  vorlo::test::writeFile(folder / "state.json", "{}");
  ASSERT_TRUE(makePrivateFolder(folder));
  EXPECT_EQ(vorlo::test::readFile(folder / "state.json"), "{}");
}

TEST(PrivateFolder, AFileInTheWayFails) {
  vorlo::test::ScopedTempDir dir;
  vorlo::test::writeFile(dir.path() / "taken", "");
  const auto made = makePrivateFolder(dir.path() / "taken" / "root");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("making the private folder "),
            std::string::npos);
}

}  // namespace
}  // namespace vorlo::platform
