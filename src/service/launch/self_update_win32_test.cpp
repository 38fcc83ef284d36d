// The service's self-update on Windows, with builds of a stand-in of the
// service (service_child_test_program.exe with its version and behaviour
// appended): a build asked its version in a job of its own, and the
// launcher swapping a staged build in, keeping it or going back, and
// refusing one that is badly signed or reports another version. Runs under
// Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/launch/launcher.h"
#include "service/launch/launcher_stop.h"
#include "service/launch/self_update.h"
#include "service/store/manifest.h"
#include "signing_key.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::SigningKey;
using vorlo::test::writeFile;

// The bytes of a build of the stand-in of `version` that behaves as `mode`.
std::string standInBuild(const std::string& version, const std::string& mode) {
  return readFile(vorlo::test::builtProgram("service_child_test_program.exe")) +
         "\nSTAND-IN " + version + " " + mode + "\n";
}

// Stages `program` as build `version` of the service in `staged`, signed
// by `key`.
void stage(const fs::path& staged, const std::string& version,
           const std::string& program, const SigningKey& key) {
  const fs::path build = staged / version;
  fs::create_directories(build);
  writeFile(build / "installer-service.exe", program);
  const nlohmann::json manifest = {
      {"name", "installer-service"},
      {"version", version},
      {"binary", "installer-service.exe"},
      {"files", {{"installer-service.exe", sha256Hex(program)}}}};
  writeFile(build / "manifest.json", manifest.dump(2));
  key.signBuild(build);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool processEnded(DWORD pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

TEST(SelfUpdateWin32Test, TheCopyMustReportTheStagedVersion) {
  struct Case {
    std::string name;
    std::string program;
    VersionCheck answer;
  };
  const std::vector<Case> cases = {
      {"right", standInBuild("v1.1.0", "serve"), VersionCheck::kReported},
      {"other version", standInBuild("v1.0.0", "serve"),
       VersionCheck::kRefused},
      {"fails", standInBuild("v1.1.0", "version-fails"),
       VersionCheck::kRefused},
      {"no build", standInBuild("", ""), VersionCheck::kRefused},
      {"not a program", "installer-service v1.1.0\n", VersionCheck::kRefused},
      {"never answers", standInBuild("v1.1.0", "version-hangs"),
       VersionCheck::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir temp;
    const fs::path program = temp.path() / "installer-service.exe";
    writeFile(program, c.program);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(checkReportedVersion(program, "v1.1.0", milliseconds(3000)).check,
              c.answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(20000));
  }
}

// A build that does not answer is ended with whatever it started: nothing
// of it runs once the question is over.
TEST(SelfUpdateWin32Test, NothingOfAProgramThatDoesNotAnswerOutlivesTheWait) {
  ScopedTempDir temp;
  const fs::path program = temp.path() / "installer-service.exe";
  writeFile(program, standInBuild("v1.1.0", "version-hangs"));
  EXPECT_EQ(reportedVersion(program, milliseconds(3000)), std::nullopt);
  const std::string pid = readFile(temp.path() / "grandchild.pid");
  ASSERT_FALSE(pid.empty()) << "the program started nothing in time";
  EXPECT_TRUE(processEnded(static_cast<DWORD>(std::stoul(pid))));
}

TEST(SelfUpdateWin32Test, TheReportedVersionIsReadOnlyFromAWellFormedAnswer) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases =
      {
          {standInBuild("v1.2.3", "serve"), "v1.2.3"},
          {standInBuild("1.2.3", "serve"), std::nullopt},
          {standInBuild("v1.2.3", "version-fails"), std::nullopt},
          {standInBuild("", ""), std::nullopt},
      };
  for (const auto& [program, version] : cases) {
    ScopedTempDir temp;
    writeFile(temp.path() / "installer-service.exe", program);
    EXPECT_EQ(reportedVersion(temp.path() / "installer-service.exe",
                              milliseconds(20000)),
              version)
        << version.value_or("none");
  }
  EXPECT_EQ(reportedVersion("Z:\\no\\such\\program.exe", milliseconds(2000)),
            std::nullopt);
}

// The running program v1.0.0 asks for v1.1.0, staged as each case has it,
// and the launcher applies it: a build that comes up and settles is kept
// (the previous program kept beside it); one that does not come up or ends
// within its settling time is recorded as failed and the previous program
// runs again; one that is badly signed or reports another version never
// runs.
TEST(SelfUpdateWin32Test, TheLauncherKeepsAGoodBuildAndGoesBackFromABadOne) {
  const SigningKey release;
  const SigningKey other;
  struct Case {
    std::string name;
    std::string program;  // staged as v1.1.0
    const SigningKey* signer;
    milliseconds readyTimeout;
    std::vector<std::string> runs;  // the versions that ran, in order
    bool kept;
    std::string failed;  // recorded as failed
    bool refused;
    std::string logged;
  };
  const milliseconds ample(30000);
  const std::vector<Case> cases = {
      {"comes up and settles",
       standInBuild("v1.1.0", "serve"),
       &release,
       ample,
       {"v1.0.0", "v1.1.0"},
       true,
       "",
       false,
       "installer-service updated to v1.1.0"},
      {"ends before ready",
       standInBuild("v1.1.0", "crash"),
       &release,
       ample,
       {"v1.0.0", "v1.1.0", "v1.0.0"},
       false,
       "v1.1.0",
       false,
       "the update to installer-service v1.1.0 did not come up; going back to "
       "the previous program"},
      {"stays silent",
       standInBuild("v1.1.0", "silent"),
       &release,
       milliseconds(2000),
       {"v1.0.0", "v1.1.0", "v1.0.0"},
       false,
       "v1.1.0",
       false,
       "the update to installer-service v1.1.0 did not come up; going back to "
       "the previous program"},
      {"ends within its settling time",
       standInBuild("v1.1.0", "settle-crash"),
       &release,
       ample,
       {"v1.0.0", "v1.1.0", "v1.0.0"},
       false,
       "v1.1.0",
       false,
       "the update to installer-service v1.1.0 ended within its settling "
       "time; going back to the previous program"},
      {"badly signed",
       standInBuild("v1.1.0", "serve"),
       &other,
       ample,
       {"v1.0.0", "v1.0.0"},
       false,
       "",
       false,
       "installer update v1.1.0 not applied: "},
      {"reports another version",
       standInBuild("v1.0.9", "serve"),
       &release,
       ample,
       {"v1.0.0", "v1.0.0"},
       false,
       "",
       true,
       "installer update v1.1.0 not applied: the new program does not report "
       "version v1.1.0; the current program goes on serving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir temp;
    const fs::path bin = temp.path() / "bin";
    fs::create_directories(bin);
    const std::string running = standInBuild("v1.0.0", "update-once:v1.1.0");
    writeFile(bin / "installer-service.exe", running);
    const fs::path staged = temp.path() / "staged" / "installer-service";
    stage(staged, "v1.1.0", c.program, *c.signer);
    std::vector<std::string> log;
    LauncherSettings settings;
    settings.program = bin / "installer-service.exe";
    settings.staged = staged;
    settings.signingKey = release.publicPem();
    settings.readyTimeout = c.readyTimeout;
    settings.settleTime = milliseconds(2000);
    settings.lockWait = milliseconds(0);
    settings.log = [&log](const std::string& line) { log.push_back(line); };

    EXPECT_EQ(runLauncher(settings), 0) << ::testing::PrintToString(log);
    EXPECT_THAT(linesOf(readFile(bin / "runs.log")), ElementsAreArray(c.runs));
    // Compared by digest: a program's bytes make a long message.
    EXPECT_EQ(sha256Hex(readFile(settings.program)),
              sha256Hex(c.kept ? c.program : running));
    const ProgramFiles files(settings.program);
    EXPECT_FALSE(swapPending(files));
    if (c.runs.size() > 2 || c.kept) {
      // Swapped in: the copy area is gone once it is decided.
      EXPECT_FALSE(fs::exists(files.incoming));
    }
    if (c.kept) {
      // The program before it stays beside it, for a rollback.
      EXPECT_EQ(sha256Hex(readFile(files.previous)), sha256Hex(running));
    } else {
      EXPECT_FALSE(fs::exists(files.previous));
    }
    EXPECT_EQ(failedVersion(bin), c.failed);
    EXPECT_EQ(blockedBuild(bin, "v1.1.0") == Blocked::kRefusedBefore,
              c.refused);
    EXPECT_THAT(log, ::testing::Contains(
                         ::testing::StartsWith("applying installer update "
                                               "v1.1.0")));
    EXPECT_THAT(log, ::testing::Contains(HasSubstr(c.logged)));
  }
}

// A swap that had not settled when the launcher last ended (the till lost
// power, the launcher was killed) is undone at the next start, and not
// recorded: the build did not fail.
TEST(SelfUpdateWin32Test, ASwapCutShortIsUndoneAtTheNextStart) {
  ScopedTempDir temp;
  const ProgramFiles files(temp.path() / "installer-service.exe");
  const std::string running = standInBuild("v1.0.0", "update-once:v1.1.0");
  writeFile(files.program, running);
  // It ran once already, before the swap: it asks for nothing again.
  writeFile(temp.path() / "runs.log", "v1.0.0\n");
  fs::create_directories(files.incoming);
  writeFile(files.incoming / "installer-service.exe",
            standInBuild("v1.1.0", "serve"));
  ASSERT_TRUE(
      swapIn(files, files.incoming / "installer-service.exe", "v1.1.0"));
  std::vector<std::string> log;
  LauncherSettings settings;
  settings.program = files.program;
  settings.lockWait = milliseconds(0);
  settings.log = [&log](const std::string& line) { log.push_back(line); };
  EXPECT_EQ(runLauncher(settings), 0) << ::testing::PrintToString(log);
  EXPECT_THAT(log, ::testing::Contains(
                       "the update to installer-service v1.1.0 had not "
                       "settled when the launcher last ended; going back to "
                       "the previous program"));
  EXPECT_EQ(sha256Hex(readFile(files.program)), sha256Hex(running));
  EXPECT_THAT(linesOf(readFile(temp.path() / "runs.log")),
              ElementsAreArray({"v1.0.0", "v1.0.0"}));
  EXPECT_FALSE(swapPending(files));
  EXPECT_EQ(failedVersion(temp.path()), "");
}

// Last: a stop asked stays asked for the rest of the process. A build that
// has come up and stops when the launcher is stopped during its settling
// time is no failure: it is kept.
TEST(SelfUpdateWin32Test, ABuildStoppedAsAskedDuringItsTrialIsKept) {
  const SigningKey release;
  ScopedTempDir temp;
  const fs::path bin = temp.path() / "bin";
  fs::create_directories(bin);
  writeFile(bin / "installer-service.exe",
            standInBuild("v1.0.0", "update-once:v1.1.0"));
  const std::string build = standInBuild("v1.1.0", "serve");
  const fs::path staged = temp.path() / "staged" / "installer-service";
  stage(staged, "v1.1.0", build, release);
  std::vector<std::string> log;
  LauncherSettings settings;
  settings.program = bin / "installer-service.exe";
  settings.staged = staged;
  settings.signingKey = release.publicPem();
  settings.readyTimeout = milliseconds(30000);
  // Longer than the test: the stop comes within it.
  settings.settleTime = milliseconds(600000);
  settings.lockWait = milliseconds(0);
  settings.log = [&log](const std::string& line) { log.push_back(line); };
  int status = -1;
  std::thread launcher([&] { status = runLauncher(settings); });
  const ProgramFiles files(settings.program);
  const auto until = std::chrono::steady_clock::now() + milliseconds(30000);
  while (linesOf(readFile(bin / "runs.log")).size() < 2 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(swapPending(files));
  requestLauncherStop();
  launcher.join();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(log, ::testing::Contains("installer-service updated to v1.1.0"))
      << ::testing::PrintToString(log);
  EXPECT_EQ(sha256Hex(readFile(settings.program)), sha256Hex(build));
  EXPECT_FALSE(swapPending(files));
  EXPECT_EQ(failedVersion(bin), "");
}

}  // namespace
}  // namespace vorlo::service
