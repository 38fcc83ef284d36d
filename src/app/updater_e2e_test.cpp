// End-to-end runs of the built updater against an HTTPS installer stand-in on
// the installer's port, in real time.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "applist/applist.h"
#include "fleetlogs_test_support.h"
#include "https_server.h"
#include "installer/client.h"
#include "pki.h"
#include "test_support.h"

namespace vorlo {
namespace {

using test::HttpsServer;
using test::ScopedTempDir;
using test::ServerReply;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr int kInstallerPort = 7777;

struct UpdaterRun {
  int exitStatus = -1;
  std::string out;
  // The entries of standard output without their time stamps; a detail
  // entry begins with a tab.
  std::vector<std::string> entries() const {
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      // A last line without a newline still counts: end becomes the size, and start then lies past
      // it, which ends the loop.
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      // Cuts after the first space, so the tab of a detail entry stays. A line without a space is
      // kept whole, because npos + 1 wraps to 0.
      texts.push_back(line.substr(line.find(' ') + 1));
      start = end + 1;
    }
    return texts;
  }
};

// Runs the built updater with `args` in `workDir`.
UpdaterRun runUpdater(const std::filesystem::path& workDir,
                      const std::vector<std::string>& args) {
  test::ProgramRun run =
      test::runProgram(test::builtProgram("updater"), args, workDir);
  return UpdaterRun{run.exitStatus, std::move(run.out)};
}

std::string startingEntry() {
  // Spelled out instead of built from kRunStarted, so that a changed log text fails these tests.
  return "Starting update process on host " + hostName() + "...";
}

TEST(UpdaterEndToEnd, UnreachableInstallerEndsTheRunWithThreeEntries) {
  // The CA file the updater trusts must exist, or the run fails on reading
  // it before it tries to connect (this test may be the first of a build).
  (void)test::testPki();
  ScopedTempDir work;
  const std::time_t before = std::time(nullptr);
  const UpdaterRun run = runUpdater(work.path(), {"-silentMode=false"});
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(run.exitStatus, 0);
  const auto entries = run.entries();
  ASSERT_EQ(entries.size(), 3u) << run.out;
  EXPECT_EQ(entries[0], startingEntry());
  EXPECT_THAT(entries[1],
              StartsWith("\tintaller not reachable; Get \"" +
                         installerBaseUrl() + "info\": Failed to connect to "));
  EXPECT_EQ(entries[2], "Update process completed!");

  // The default log file, named by the time of the run, holds the same.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  ASSERT_THAT(name, StartsWith("vorlo_updater_"));
  ASSERT_TRUE(name.ends_with(".log")) << name;
  const std::string seconds = name.substr(14, name.size() - 14 - 4);
  EXPECT_GE(std::stoll(seconds), before);
  EXPECT_LE(std::stoll(seconds), after);
  EXPECT_EQ(test::readFile(files[0]), run.out);

  const fleetlogs::Till till = test::reportedTill(run.out);
  EXPECT_EQ(till.host, hostName());
  EXPECT_EQ(till.status, fleetlogs::TillStatus::failed);
  EXPECT_THAT(till.reason, StartsWith("installer: intaller not reachable; "));
}

TEST(UpdaterEndToEnd, InstallerWithoutIntegrations) {
  HttpsServer installer(kInstallerPort);
  installer.reply("/api/v1/info", {200, R"({"httpCode":200,"status":"OK",)"
                                        R"("data":{"version":"v1.4.2"}})"});
  ScopedTempDir work;
  const UpdaterRun run =
      runUpdater(work.path(), {"-silentMode=false", "-logToFile=false"});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(
      run.entries(),
      ElementsAre(startingEntry(), "Version of the installer: v1.4.2",
                  "\tIntegrations not installed", "Update process completed!"));
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  // Nothing installed is nothing failed.
  EXPECT_EQ(test::reportedTill(run.out).status, fleetlogs::TillStatus::ok);
  ASSERT_EQ(installer.requests().size(), 1u);
  EXPECT_EQ(installer.requests()[0].method, "GET");
}

TEST(UpdaterEndToEnd, UpdateInstallerAsksAndWaitsTenSeconds) {
  HttpsServer installer(kInstallerPort);
  // The integration svc is listed so that the test can show -updateInstaller leaving it alone: no
  // entry names it and no third request is made.
  installer.reply("/api/v1/info",
                  {200, R"({"httpCode":200,"status":"OK","data":{)"
                        R"("version":"v1.4.2","integrations":[)"
                        R"({"name":"svc","version":"v1.0.0"}]}})"});
  installer.reply("/api/v1/update",
                  {200, R"({"httpCode":200,"status":"OK",)"
                        R"("message":"Installer update started"})"});
  ScopedTempDir work;
  // A steady clock does not jump when the system time is set. Only a lower bound is checked, as
  // starting the program adds to the time.
  const auto start = std::chrono::steady_clock::now();
  const UpdaterRun run =
      runUpdater(work.path(),
                 {"-silentMode=false", "-logToFile=false", "-updateInstaller"});
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(
      run.entries(),
      ElementsAre(startingEntry(), "Version of the installer: v1.4.2",
                  "\tChecking Installer for available updates...",
                  "\tInstaller update started", "Update process completed!"));
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  const auto requests = installer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/api/v1/update");
}

// The updater runs as root, and an integration's logs are its own to write:
// links it left there, and links at the new version's logs, are never
// followed by the built updater's copy and restore.
TEST(UpdaterEndToEnd, TheLogsCarriedAcrossFollowNoLink) {
  namespace fs = std::filesystem;
  ScopedTempDir work;
  const fs::path old = work.path() / "svc" / "v1.0.0" / "logs";
  const fs::path next = work.path() / "svc" / "v1.1.0" / "logs";
  const fs::path outside = work.path() / "outside";
  fs::create_directories(old);
  fs::create_directories(next);
  fs::create_directories(outside);
  test::writeFile(old / "svc.log", "old line\n");
  test::writeFile(outside / "secret.txt", "secret");
  test::writeFile(outside / "other.txt", "other");
  fs::create_symlink(outside / "secret.txt", old / "secret.log");
  fs::create_directory_symlink(outside, old / "elsewhere");
  fs::create_symlink(outside / "other.txt", next / "svc.log");

  HttpsServer installer(kInstallerPort);
  installer.reply("/api/v1/info",
                  {200, R"({"httpCode":200,"status":"OK","data":{)"
                        R"("version":"v1.4.2","integrations":[{"name":"svc",)"
                        R"("version":"v1.0.0","directory":")" +
                            old.parent_path().string() + R"("}]}})"});
  installer.reply("/api/v1/list", {200, R"({"httpCode":200,"status":"OK",)"
                                        R"("data":{"builds":["v1.1.0"]}})"});
  installer.reply("/api/v1/config/get",
                  {200, R"({"httpCode":200,"status":"OK",)"
                        R"("data":{"config":"{}"}})"});
  for (const char* action :
       {"stop", "remove", "download", "install", "config/save", "start"}) {
    installer.reply(std::string("/api/v1/") + action,
                    {200, R"({"httpCode":200,"status":"OK"})"});
  }
  const UpdaterRun run = runUpdater(
      work.path(), {"-silentMode=false", "-logToFile=false", "-u=svc"});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.entries(), ::testing::Contains("\tLogs restored")) << run.out;
  EXPECT_EQ(test::readFile(next / "svc.log"), "old line\n");
  EXPECT_FALSE(fs::is_symlink(next / "svc.log"));
  EXPECT_EQ(fs::read_symlink(next / "secret.log"), outside / "secret.txt");
  EXPECT_EQ(fs::read_symlink(next / "elsewhere"), outside);
  EXPECT_EQ(test::readFile(outside / "secret.txt"), "secret");
  EXPECT_EQ(test::readFile(outside / "other.txt"), "other");
  std::vector<fs::path> inOutside;
  for (const auto& entry : fs::directory_iterator(outside)) {
    inOutside.push_back(entry.path().filename());
  }
  EXPECT_THAT(inOutside,
              ::testing::UnorderedElementsAre("secret.txt", "other.txt"));
}

}  // namespace
}  // namespace vorlo
