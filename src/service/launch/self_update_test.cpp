// The program directory of a self-update: copying a staged build in and
// verifying it there, the swap with its marker, rolling back and the record
// of failed builds.
#include "service/launch/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "service/store/manifest.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::addBuild;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::SigningKey;
using vorlo::test::writeFile;

std::string versionScript(const std::string& version) {
  return "#!/bin/sh\necho \"installer-service " + version + "\"\n";
}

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

TEST(SelfUpdateTest, TheReportedVersionIsReadOnlyFromAWellFormedAnswer) {
  ScopedTempDir temp;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases =
      {
          {versionScript("v1.2.3"), "v1.2.3"},
          {versionScript("1.2.3"), std::nullopt},
          {"#!/bin/sh\necho 'installer-service v1.2.3'\nexit 1\n",
           std::nullopt},
          {"#!/bin/sh\nprintf 'installer-service v1.2.3'\n", std::nullopt},
          {"#!/bin/sh\necho 'other v1.2.3'\n", std::nullopt},
          {"#!/bin/sh\nexec sleep 60\n", std::nullopt},
      };
  int n = 0;
  for (const auto& [script, version] : cases) {
    const fs::path program = temp.path() / std::to_string(n++);
    writeFile(program, script);
    fs::permissions(program, fs::perms::owner_all);
    EXPECT_EQ(reportedVersion(program, std::chrono::milliseconds(2000)),
              version)
        << script;
  }
  EXPECT_EQ(reportedVersion(temp.path() / "missing", std::chrono::seconds(2)),
            std::nullopt);
}

// The packaged program's copy replaces the program whole, executable, and
// leaves the source as it was.
TEST(SelfUpdateTest, InstallCopyPutsAnExecutableCopyInPlace) {
  ScopedTempDir temp;
  const fs::path packaged = temp.path() / "packaged";
  writeFile(packaged, versionScript("v2.0.0"));
  fs::permissions(packaged, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::others_read);
  const ProgramFiles files(temp.path() / "bin/installer-service");
  fs::create_directories(files.program.parent_path());
  writeFile(files.program, versionScript("v1.0.0"));
  ASSERT_TRUE(installCopy(files, packaged));
  EXPECT_EQ(reportedVersion(files.program, std::chrono::seconds(10)), "v2.0.0");
  struct stat info {};
  ASSERT_EQ(::stat(files.program.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(packaged), versionScript("v2.0.0"));
}

TEST(SelfUpdateTest, OnlyTheVerifiedCopyIsUsed) {
  const SigningKey release;
  struct Case {
    std::string name;
    std::string key;
    bool sign;
    std::string replacedProgram;  // written over the staged program
    std::string refusal;          // empty: accepted
  };
  const std::vector<Case> cases = {
      {"unsigned without a key", "", false, "", ""},
      {"signed", release.publicPem(), true, "", ""},
      {"unsigned with a key", release.publicPem(), false, "", "not signed"},
      {"program swapped after staging", "", false, "#!/bin/sh\nexit 0\n",
       "checksum mismatch"},
  };
  for (const Case& c : cases) {
    ScopedTempDir temp;
    const fs::path staged = temp.path() / "staged";
    addBuild(staged, "installer-service", "v1.1.0",
             {{"installer-service", versionScript("v1.1.0")},
              {"README", "not copied"}});
    const fs::path build = staged / "installer-service/v1.1.0";
    if (c.sign) release.signBuild(build);
    if (!c.replacedProgram.empty()) {
      writeFile(build / "installer-service", c.replacedProgram);
    }
    const ProgramFiles files(temp.path() / "bin/installer-service");
    fs::create_directories(files.program.parent_path());
    auto copied = copyInVerified(build, files, c.key);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(copied) << c.name;
      EXPECT_THAT(copied.error().message(), HasSubstr(c.refusal)) << c.name;
      continue;
    }
    ASSERT_TRUE(copied) << c.name << ": " << copied.error().message();
    EXPECT_EQ(copied->parent_path(), files.incoming) << c.name;
    EXPECT_EQ(readFile(*copied), versionScript("v1.1.0")) << c.name;
    EXPECT_FALSE(fs::exists(files.incoming / "README")) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(files.incoming.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u) << c.name;
    EXPECT_TRUE(
        checkReportedVersion(*copied, "v1.1.0", std::chrono::seconds(10)))
        << c.name;
  }
}

TEST(SelfUpdateTest, TheCopyMustReportTheStagedVersion) {
  ScopedTempDir temp;
  struct Case {
    std::string name;
    std::string script;
    VersionCheck answer;
  };
  const std::vector<Case> cases = {
      {"right", versionScript("v1.1.0"), VersionCheck::kReported},
      {"other version", versionScript("v1.0.0"), VersionCheck::kRefused},
      {"fails", "#!/bin/sh\necho 'installer-service v1.1.0'\nexit 3\n",
       VersionCheck::kRefused},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", VersionCheck::kRefused},
      {"never answers", "#!/bin/sh\nexec sleep 60\n", VersionCheck::kRefused},
      // Killed from outside while it was asked: not the build's fault.
      {"killed", "#!/bin/sh\nkill -KILL $$\n", VersionCheck::kInterrupted},
  };
  for (const Case& c : cases) {
    const fs::path program = temp.path() / c.name;
    writeFile(program, c.script);
    fs::permissions(program, fs::perms::owner_all);
    EXPECT_EQ(
        checkReportedVersion(program, "v1.1.0", std::chrono::milliseconds(2000))
            .check,
        c.answer)
        << c.name;
  }
}

}  // namespace
}  // namespace vorlo::service
