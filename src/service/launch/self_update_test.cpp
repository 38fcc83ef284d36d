// The program directory of a self-update: copying a staged build in and
// verifying it there, and asking the copy its version. The swap, rollback
// and records are in self_update_records_test.cpp.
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
