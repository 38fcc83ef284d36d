// Faults met in the field, each against the built updater in real time: a
// console that goes away, a share server that stops while the run logs to
// it, an update list server that drops the connection in the middle of the
// body, and the installer service killed in the middle of a replacement.
// Every run must still end with "Update process completed!", exit status 0
// and no temporary directory left behind (but one that keeps logs).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fleetlogs_test_support.h"
#include "https_server.h"
#include "samba_fixture.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::ScopedTempDir;
using test::ServerReply;
using ::testing::HasSubstr;

constexpr int kInstallerPort = 7777;
constexpr const char* kTempPrefix = "vorlo_installer_updater_temp_";

// A run of the built updater whose standard output is a pipe.
class UpdaterProcess {
 public:
  UpdaterProcess(const fs::path& workDir, std::vector<std::string> args) {
    args.insert(args.begin(),
                std::string(UPDATER_TEST_BINARY_DIR) + "/updater");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~UpdaterProcess() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads `bytes` bytes of the output (all of it with -1), then, with
  // `closeAfter`, closes the reading end as `head -c` does.
  std::string read(long bytes = -1, bool closeAfter = false) {
    std::string text;
    char buffer[4096];
    while (bytes < 0 || static_cast<long>(text.size()) < bytes) {
      const std::size_t want =
          bytes < 0 ? sizeof buffer
                    : std::min(sizeof buffer,
                               static_cast<std::size_t>(bytes - text.size()));
      const ssize_t n = ::read(out_, buffer, want);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (closeAfter) {
      ::close(out_);
      out_ = -1;
    }
    return text;
  }

  // Waits for the run to end; returns its exit status (-1 when killed).
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The entries of a run log without their time stamps.
std::vector<std::string> entriesOf(const std::string& log) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    entries.push_back(line.substr(line.find(' ') + 1));
    start = end + 1;
  }
  return entries;
}

// The replacement directories a run left in `dir`.
std::vector<fs::path> tempDirsIn(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(kTempPrefix)) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Waits until `done` holds, polling, for at most `limit`.
bool waitFor(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

const std::string kOk = R"({"httpCode":200,"status":"OK"})";

// An installer stand-in that lists "svc" v1.0.0 in `workingDir` and accepts
// every action, so the run replaces it with v1.1.0.
void serveReplacement(HttpsServer& installer, const fs::path& workingDir) {
  installer.reply("/api/v1/info",
                  {200, R"({"httpCode":200,"status":"OK","data":{)"
                        R"("version":"v1.4.2","integrations":[{"name":"svc",)"
                        R"("version":"v1.0.0","directory":")" +
                            workingDir.string() + R"("}]}})"});
  installer.reply("/api/v1/list", {200, R"({"httpCode":200,"status":"OK",)"
                                        R"("data":{"builds":["v1.0.0",)"
                                        R"("v1.1.0"]}})"});
  installer.reply("/api/v1/config/get",
                  {200, R"({"httpCode":200,"status":"OK",)"
                        R"("data":{"config":"{}"}})"});
  for (const char* action :
       {"stop", "remove", "download", "install", "config/save", "start"}) {
    installer.reply(std::string("/api/v1/") + action, {200, kOk});
  }
}

TEST(Faults, ClosedConsoleDoesNotEndTheRun) {
  ScopedTempDir work;
  const fs::path old = work.path() / "svc" / "v1.0.0";
  fs::create_directories(old / "logs");
  test::writeFile(old / "logs" / "svc.log", "old line\n");
  HttpsServer installer(kInstallerPort);
  serveReplacement(installer, old);

  // updater ... | head -c1
  UpdaterProcess run(work.path(),
                     {"-silentMode=false", "-u=svc", "-logFileName=run.log"});
  EXPECT_EQ(run.read(1, true).size(), 1u);
  EXPECT_EQ(run.wait(), 0);

  const auto entries = entriesOf(test::readFile(work.path() / "run.log"));
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(entries,
              ::testing::Contains("\tSpecified version v1.1.0 of svc was "
                                  "successfully installed!"));
  EXPECT_EQ(entries.back(), "Update process completed!");
  EXPECT_TRUE(tempDirsIn(work.path()).empty());
  EXPECT_EQ(test::readFile(work.path() / "svc/v1.1.0/logs/svc.log"),
            "old line\n");

  const fleetlogs::Till till =
      test::reportedTill(test::readFile(work.path() / "run.log"));
  EXPECT_EQ(till.status, fleetlogs::TillStatus::ok) << till.reason;
  ASSERT_EQ(till.integrations.size(), 1u);
  EXPECT_EQ(till.integrations[0].outcome, fleetlogs::Outcome::updated);
  EXPECT_EQ(till.integrations[0].from, "v1.0.0");
  EXPECT_EQ(till.integrations[0].version, "v1.1.0");
}

TEST(Faults, ListServerDropsTheConnectionMidBody) {
  httplib::Server lists;
  lists.Get("/update.yaml",
            [](const httplib::Request&, httplib::Response& res) {
              // Announces 4 kB, sends the start of the list and hangs up.
              res.set_content_provider(
                  4096, "text/yaml",
                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset > 0) return false;
                    const std::string start = "All:\n  - name: svc\n";
                    sink.write(start.data(), start.size());
                    return false;
                  });
            });
  const int port = lists.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { lists.listen_after_bind(); });
  HttpsServer installer(kInstallerPort);
  ScopedTempDir work;
  serveReplacement(installer, work.path() / "svc" / "v1.0.0");
  const std::string address =
      "http://127.0.0.1:" + std::to_string(port) + "/update.yaml";

  UpdaterProcess run(work.path(), {"-silentMode=false", "-logToFile=false",
                                   "-updateFile=" + address});
  const std::string out = run.read();
  EXPECT_EQ(run.wait(), 0);
  lists.stop();
  serving.join();

  const auto entries = entriesOf(out);
  ASSERT_EQ(entries.size(), 4u) << out;
  EXPECT_EQ(entries[1], "Version of the installer: v1.4.2");
  EXPECT_THAT(entries[2],
              ::testing::StartsWith("\treading from HTTP body, error: GET \"" +
                                    address + "\": "));
  EXPECT_EQ(entries[3], "Update process completed!");
  // Nothing but "info" was asked: the run ended with the list.
  EXPECT_EQ(installer.requests().size(), 1u);
  EXPECT_TRUE(fs::is_empty(work.path()));

  const fleetlogs::Till till = test::reportedTill(out);
  EXPECT_EQ(till.status, fleetlogs::TillStatus::failed);
  EXPECT_THAT(till.reason,
              ::testing::StartsWith("update list: reading from HTTP body"));
  EXPECT_TRUE(till.integrations.empty());
}

TEST(Faults, ShareServerStopsWhileTheRunLogsToIt) {
  test::SambaServer samba;
  ASSERT_EQ(samba.start(), "");
  const fs::path logOnShare =
      samba.shareDir(test::SambaServer::kShare) / "fleet.log";
  ScopedTempDir work;
  HttpsServer installer(kInstallerPort);
  serveReplacement(installer, work.path() / "svc" / "v1.0.0");

  UpdaterProcess run(
      work.path(), {"-silentMode=false", "-u=svc",
                    "-logFileName=\\\\127.0.0.1\\share\\fleet.log",
                    std::string("-userName=") + test::SambaServer::kUser,
                    std::string("-password=") + test::SambaServer::kPassword});
  // The server goes away once the replacement has begun.
  ASSERT_TRUE(waitFor([&] {
    return test::readFile(logOnShare).find("Processing [stop]") !=
           std::string::npos;
  }));
  samba.stop();
  const std::string out = run.read();
  EXPECT_EQ(run.wait(), 0);

  const auto shown = entriesOf(out);
  EXPECT_THAT(shown, ::testing::Contains(
                         "\tSpecified version v1.1.0 of svc was successfully "
                         "installed!"));
  // Every entry that missed the file is followed by a report of it, the
  // last one included.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], "Update process completed!");
  EXPECT_THAT(shown.back(),
              ::testing::StartsWith("\twriting log file, error: "));
  EXPECT_THAT(shown.back(),
              ::testing::EndsWith("(\\\\127.0.0.1\\share\\fleet.log)"));
  // What the file holds is the console's first entries, each whole.
  const std::string kept = test::readFile(logOnShare);
  EXPECT_TRUE(out.starts_with(kept)) << kept;
  EXPECT_THAT(kept, HasSubstr("Processing [stop]"));
  EXPECT_TRUE(tempDirsIn(work.path()).empty());
  // The file's run lacks its end: the report calls it incomplete, while the
  // console's copy shows the whole run.
  EXPECT_EQ(test::reportedTill(kept).status, fleetlogs::TillStatus::incomplete);
  EXPECT_EQ(test::reportedTill(out).status, fleetlogs::TillStatus::ok);
}

TEST(Faults, InstallerKilledInTheMiddleOfAReplacement) {
  ScopedTempDir temp;
  const fs::path store = temp.path() / "store";
  const fs::path root = temp.path() / "root";
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  for (const char* version : {"v2.0.0", "v2.1.0"}) {
    test::addBuild(
        store, "pay-gateway", version,
        {{"run.sh", test::tickingScript(std::string("pay-") + version)}});
  }
  std::unique_ptr<test::ServiceProcess> service;
  // Port 7777 may briefly be held by another test program.
  for (int attempt = 0; !service; ++attempt) {
    try {
      service = std::make_unique<test::ServiceProcess>(
          root, store, std::vector<std::string>{}, kInstallerPort);
    } catch (const std::exception&) {
      if (attempt == 30) throw;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  {
    test::ServiceClient client(service->port());
    for (const char* action : {"download", "install", "start"}) {
      ASSERT_EQ(client.act(action, "pay-gateway", "v2.0.0").status, 200)
          << action;
    }
  }
  const fs::path oldLog =
      root / "integrations/pay-gateway/v2.0.0/logs/output.log";
  ASSERT_TRUE(waitFor([&] { return !test::readFile(oldLog).empty(); }));

  const fs::path runLog = work / "run.log";
  UpdaterProcess run(work, {"-silentMode=false", "-u=pay-gateway",
                            "-logFileName=" + runLog.string()});
  // The installer dies once the old version is gone.
  ASSERT_TRUE(waitFor([&] {
    return test::readFile(runLog).find("Action [remove] succeeded") !=
           std::string::npos;
  }));
  (void)service->signalAndWait(SIGKILL);
  const std::string out = run.read();
  EXPECT_EQ(run.wait(), 0);
  for (const pid_t pid : test::processesIn(temp.path())) ::kill(pid, SIGKILL);

  const auto entries = entriesOf(out);
  EXPECT_EQ(test::readFile(runLog), out);
  const auto failed = std::ranges::find_if(entries, [](const auto& e) {
    return e.starts_with(
        "\tFailed while processign [download] action. Reason: intaller not "
        "reachable; ");
  });
  ASSERT_NE(failed, entries.end()) << out;
  // The one copy of the old version's logs is kept, and named.
  const auto kept = tempDirsIn(work);
  ASSERT_EQ(kept.size(), 1u) << out;
  ASSERT_NE(failed + 1, entries.end());
  EXPECT_EQ(*(failed + 1), "\tLogs kept in " + kept[0].string());
  EXPECT_THAT(test::readFile(kept[0] / "output.log"),
              HasSubstr("pay-v2.0.0 tick"));
  EXPECT_TRUE(
      (failed + 2)
          ->starts_with(
              "\tFailed while updating to the specified version! Reason: "))
      << *(failed + 2);
  EXPECT_EQ(entries.back(), "Update process completed!");

  // The report shows the till failed and left without pay-gateway, and
  // where the old version's logs are.
  const fleetlogs::Till till = test::reportedTill(out);
  EXPECT_EQ(till.status, fleetlogs::TillStatus::failed);
  EXPECT_THAT(till.reason,
              ::testing::StartsWith("pay-gateway: [download] action failed: "
                                    "intaller not reachable; "));
  ASSERT_EQ(till.integrations.size(), 1u);
  const fleetlogs::IntegrationState& pay = till.integrations[0];
  EXPECT_EQ(pay.outcome, fleetlogs::Outcome::failed);
  EXPECT_EQ(pay.step, "download");
  EXPECT_TRUE(pay.uninstalled);
  EXPECT_EQ(pay.version, "");
  EXPECT_EQ(pay.from, "v2.0.0");
  EXPECT_EQ(pay.to, "v2.1.0");
  EXPECT_EQ(pay.logsKept, kept[0].string());
}

}  // namespace
}  // namespace vorlo
