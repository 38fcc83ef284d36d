// The program directory of a self-update on every system: the swap with
// its marker, rolling back and the records of failed and refused builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "service/launch/self_update.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

TEST(SelfUpdateTest, SwapMarksFirstAndRollBackPutsThePreviousBack) {
  ScopedTempDir temp;
  const ProgramFiles files(temp.path() / "installer-service");
  writeFile(files.program, "old");
  fs::create_directories(files.incoming);
  writeFile(files.incoming / "installer-service", "new");

  ASSERT_TRUE(swapIn(files, files.incoming / "installer-service", "v1.1.0"));
  EXPECT_EQ(readFile(files.program), "new");
  EXPECT_EQ(readFile(files.previous), "old");
  EXPECT_TRUE(swapPending(files));
  EXPECT_EQ(pendingVersion(files), "v1.1.0");

  // Going back records nothing: a swap cut short is no failure.
  ASSERT_TRUE(rollBack(files));
  EXPECT_EQ(readFile(files.program), "old");
  EXPECT_FALSE(swapPending(files));
  EXPECT_FALSE(fs::exists(files.incoming));
  EXPECT_EQ(failedVersion(temp.path()), "");
  EXPECT_TRUE(mayApply(temp.path(), "v1.1.0"));

  ASSERT_TRUE(recordFailure(files, "v1.1.0"));
  EXPECT_EQ(failedVersion(temp.path()), "v1.1.0");
  for (const auto& [version, allowed] :
       std::vector<std::pair<std::string, bool>>{
           {"v1.0.9", false}, {"v1.1.0", false}, {"v1.1.1", true}}) {
    EXPECT_EQ(mayApply(temp.path(), version), allowed) << version;
  }
  // An older failure does not replace the newest one recorded.
  ASSERT_TRUE(recordFailure(files, "v1.0.5"));
  EXPECT_EQ(failedVersion(temp.path()), "v1.1.0");

  // A swap that comes up is confirmed: the marker goes, the program stays.
  fs::create_directories(files.incoming);
  writeFile(files.incoming / "installer-service", "newer");
  ASSERT_TRUE(swapIn(files, files.incoming / "installer-service", "v1.2.0"));
  confirmSwap(files);
  EXPECT_FALSE(swapPending(files));
  EXPECT_EQ(readFile(files.program), "newer");
  EXPECT_EQ(readFile(files.previous), "old");
}

// A build refused before it ran blocks only itself, older and newer builds
// alike stay applicable, and a refusal does not move the failure record.
TEST(SelfUpdateTest, ARefusedBuildBlocksOnlyItself) {
  ScopedTempDir temp;
  const ProgramFiles files(temp.path() / "installer-service");
  ASSERT_TRUE(recordRefusal(files, "v99.0.0"));
  ASSERT_TRUE(recordRefusal(files, "v1.3.0"));
  ASSERT_TRUE(recordRefusal(files, "v99.0.0"));
  ASSERT_TRUE(recordFailure(files, "v1.0.5"));
  for (const auto& [version, blocked] :
       std::vector<std::pair<std::string, Blocked>>{
           {"v99.0.0", Blocked::kRefusedBefore},
           {"v1.3.0", Blocked::kRefusedBefore},
           {"v1.1.0", Blocked::kNo},
           {"v100.0.0", Blocked::kNo},
           {"v1.0.5", Blocked::kFailedBefore}}) {
    EXPECT_EQ(blockedBuild(temp.path(), version), blocked) << version;
  }
  EXPECT_EQ(failedVersion(temp.path()), "v1.0.5");
  EXPECT_EQ(nlohmann::json::parse(readFile(files.refused))["versions"].size(),
            2u);
}

// A marker left by a crash before the swap's rename (or an unreadable one)
// still rolls back to the program that was running.
TEST(SelfUpdateTest, RollBackAfterACrashBeforeTheRenameKeepsTheProgram) {
  ScopedTempDir temp;
  const ProgramFiles files(temp.path() / "installer-service");
  writeFile(files.program, "running");
  fs::create_hard_link(files.program, files.previous);
  writeFile(files.marker, "{not json");
  ASSERT_TRUE(rollBack(files));
  EXPECT_EQ(readFile(files.program), "running");
  EXPECT_FALSE(swapPending(files));
  EXPECT_EQ(failedVersion(temp.path()), "");
}

// A program put in place of the swapped-in one (a package upgrade while the
// launcher was down mid-trial) is not replaced by the rollback; the swapped
// in program itself is.
TEST(SelfUpdateTest, RollBackReplacesOnlyTheProgramItSwappedIn) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced since" : "as swapped in");
    ScopedTempDir temp;
    const ProgramFiles files(temp.path() / "installer-service");
    writeFile(files.program, "old");
    fs::create_directories(files.incoming);
    writeFile(files.incoming / "installer-service", "new");
    ASSERT_TRUE(swapIn(files, files.incoming / "installer-service", "v1.1.0"));
    if (replaced) {
      writeFile(temp.path() / "upgraded", "upgraded");
      fs::rename(temp.path() / "upgraded", files.program);
    }
    const auto back = rollBack(files);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, replaced ? RollBack::kKept : RollBack::kPutBack);
    EXPECT_EQ(readFile(files.program), replaced ? "upgraded" : "old");
    EXPECT_FALSE(swapPending(files));
    EXPECT_FALSE(fs::exists(files.incoming));
  }
}

}  // namespace
}  // namespace vorlo::service
