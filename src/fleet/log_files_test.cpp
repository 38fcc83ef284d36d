// Locations of logs on the local disk: folders, files, missing ones, and
// reading in small pieces on several threads.
#include "fleet/log_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace vorlo::fleet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

std::string runOf(const std::string& host, int day) {
  const std::string stamp =
      "2026-12-" + std::to_string(day) + "T03:00:00+01:00";
  return stamp + " Starting update process on host " + host + "...\n" + stamp +
         " Update process completed!\n";
}

TEST(LogFiles, FoldersFilesAndMissingLocations) {
  test::ScopedTempDir temp;
  const auto folder = temp.path() / "logs";
  std::filesystem::create_directories(folder / "sub");
  test::writeFile(folder / "POS-02.log",
                  runOf("POS-02", 13) + runOf("POS-02", 14));
  test::writeFile(folder / "POS-01.log", runOf("POS-01", 14));
  test::writeFile(folder / "sub" / "ignored.log", runOf("POS-99", 14));
  test::writeFile(temp.path() / "single.log", runOf("POS-03", 14));

  report::FleetReader reader;
  const Credentials login{"guest", ""};
  std::vector<std::string> files;
  for (const auto& location :
       {folder.string(), (temp.path() / "single.log").string(),
        (temp.path() / "missing.log").string()}) {
    std::ranges::move(filesOf(location, login, reader),
                      std::back_inserter(files));
  }
  EXPECT_THAT(files, ElementsAre((folder / "POS-01.log").string(),
                                 (folder / "POS-02.log").string(),
                                 (temp.path() / "single.log").string(),
                                 (temp.path() / "missing.log").string()));
  // Pieces far smaller than a line, on more threads than files.
  readFiles(files, login, reader, 8, 7);
  const report::Fleet fleet = reader.finish(1797228000, std::chrono::hours(36));
  EXPECT_THAT(fleet.tills, SizeIs(3));
  EXPECT_EQ(fleet.runs, 4U);
  EXPECT_EQ(fleet.tills.at("POS-02").earlier.size(), 1U);
  EXPECT_EQ(fleet.tills.at("POS-01").source, (folder / "POS-01.log").string());
  ASSERT_THAT(fleet.unreadable, SizeIs(1));
  EXPECT_THAT(fleet.unreadable[0],
              HasSubstr((temp.path() / "missing.log").string() + ": "));
}

}  // namespace
}  // namespace vorlo::fleet
