// Locations of logs on the local disk: folders, files, missing ones, what
// gives no run, the report's own outputs; reading in small pieces on several
// threads.
#include "fleetreport/log_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "log_files_test_support.h"
#include "test_support.h"

namespace vorlo::fleetreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using namespace test_support;

TEST(LogFiles, FoldersFilesAndMissingLocations) {
  test::ScopedTempDir temp;
  const auto folder = temp.path() / "http-logs";
  std::filesystem::create_directories(folder / "sub");
  test::writeFile(folder / "POS-02.log",
                  runOf("POS-02", 13) + runOf("POS-02", 14));
  test::writeFile(folder / "POS-01.log", runOf("POS-01", 14));
  test::writeFile(folder / "sub" / "ignored.log", runOf("POS-99", 14));
  test::writeFile(temp.path() / "single.log", runOf("POS-03", 14));

  fleetlogs::FleetReader reader;
  const LocationFiles listed =
      filesOf(local(folder), {"guest", ""}, {}, reader);
  EXPECT_THAT(listed.files(), ElementsAre(local(folder / "POS-01.log"),
                                          local(folder / "POS-02.log")));
  EXPECT_EQ(listed.subfolders, 1U);

  const fleetlogs::Fleet fleet =
      readLocations({local(folder), local(temp.path() / "single.log"),
                     local(temp.path() / "missing.log")});
  EXPECT_THAT(fleet.tills, SizeIs(3));
  EXPECT_EQ(fleet.runs, 4U);
  EXPECT_EQ(fleet.tills.at("POS-02").earlier.size(), 1U);
  EXPECT_EQ(fleet.tills.at("POS-01").source, (folder / "POS-01.log").string());
  ASSERT_THAT(fleet.unreadable, SizeIs(1));
  EXPECT_THAT(fleet.unreadable[0],
              HasSubstr((temp.path() / "missing.log").string() + ": "));
  EXPECT_THAT(fleet.notices,
              ElementsAre(folder.string() +
                          ": 1 subfolder skipped (only the files directly "
                          "inside are read)"));
}

TEST(LogFiles, EveryLocationThatGivesNoRunIsNamedWithWhy) {
  test::ScopedTempDir temp;
  const auto& root = temp.path();
  std::filesystem::create_directories(root / "empty");
  std::filesystem::create_directories(root / "deeper" / "2026-12");
  test::writeFile(root / "deeper" / "2026-12" / "POS-01.log",
                  runOf("POS-01", 14));
  std::filesystem::create_directories(root / "notes");
  test::writeFile(root / "notes" / "readme.txt", "Logs go here.\n");
  test::writeFile(root / "notes" / "fleet.json",
                  R"({"generatedAt":"2026-12-14T07:00:00+01:00"})");
  test::writeFile(root / "list.yaml", "All:\n  - name: x\n");
  test::writeFile(root / "fleet.csv", "host,lastRun,status,integration\r\n");
  test::writeFile(root / "nothing.log", "");
  const fleetlogs::Fleet fleet =
      readLocations({local(root / "empty"), local(root / "deeper"),
                     local(root / "notes"), local(root / "list.yaml"),
                     local(root / "fleet.csv"), local(root / "nothing.log")});
  EXPECT_TRUE(fleet.tills.empty());
  EXPECT_THAT(
      fleet.unreadable,
      UnorderedElementsAre(
          (root / "empty").string() + ": an empty folder",
          (root / "deeper").string() +
              ": no files, only 1 subfolder (subfolders are not read: name "
              "them as locations)",
          (root / "notes").string() +
              ": no run in its 2 files, 1 is no run log, 1 is the report's "
              "own output",
          (root / "list.yaml").string() + ": not a run log",
          (root / "fleet.csv").string() +
              ": the report's own output, not a run log",
          (root / "nothing.log").string() + ": no run in it"));
}

// A file of a folder that gave no run (an empty log) is named, so that no
// till's file is passed over without a word; files that are no run log are
// listed as such elsewhere.
TEST(LogFiles, FilesOfAFolderThatGaveNoRunAreNamed) {
  test::ScopedTempDir temp;
  const auto folder = temp.path() / "logs";
  std::filesystem::create_directories(folder);
  test::writeFile(folder / "POS-01.log", runOf("POS-01", 14));
  test::writeFile(folder / "POS-02.log", "");
  test::writeFile(folder / "readme.txt", "Logs go here.\n");
  const fleetlogs::Fleet fleet = readLocations({local(folder)});
  EXPECT_THAT(fleet.tills, SizeIs(1));
  EXPECT_TRUE(fleet.unreadable.empty());
  EXPECT_THAT(fleet.notices, ElementsAre(folder.string() +
                                         ": 1 file gave no run: POS-02.log"));
}

TEST(LogFiles, TheReportsOwnOutputsAreNotOpened) {
  test::ScopedTempDir temp;
  const auto folder = temp.path() / "logs";
  std::filesystem::create_directories(folder);
  test::writeFile(folder / "POS-01.log", runOf("POS-01", 14));
  // Written there by an earlier morning's run, whatever it holds now.
  test::writeFile(folder / "fleet.html", runOf("POS-99", 14));
  const fleetlogs::Fleet fleet = readLocations(
      {local(folder)},
      {local(temp.path() / "logs" / ".." / "logs" / "fleet.html")});
  EXPECT_THAT(fleet.tills, SizeIs(1));
  EXPECT_TRUE(fleet.unreadable.empty());
}

}  // namespace
}  // namespace vorlo::fleetreport
