// The built fleet-report over logs that the built updater wrote: runs against
// the real installer service (a replacement, runs with nothing to do, a run
// whose installer is gone, a run cut off), each in a host name of its own;
// read from a local folder and over HTTP(S), shown as summary, JSON, CSV and
// page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "https_server.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kNow = "2030-01-01T00:00:00Z";

// Runs the built updater with host name `host` (in a UTS namespace of its
// own) in `workDir`, logging to `logFile`.
void runUpdaterAs(const std::string& host, const fs::path& workDir,
                  const fs::path& logFile, std::vector<std::string> args) {
  std::vector<std::string> command = {"--uts",
                                      "sh",
                                      "-c",
                                      "hostname \"$0\" && exec \"$@\"",
                                      host,
                                      builtProgram("updater").string(),
                                      "-silentMode=false",
                                      "-logFileName=" + logFile.string()};
  command.insert(command.end(), args.begin(), args.end());
  const ProgramRun run = runProgram("/usr/bin/unshare", command, workDir);
  ASSERT_EQ(run.exitStatus, 0) << run.out;
}

ProgramRun fleetReport(const std::vector<std::string>& args,
                       const fs::path& workDir) {
  return runProgram(builtProgram("fleet-report"), args, workDir);
}

// The status of each till in a report document.
std::map<std::string, std::string> statuses(const nlohmann::json& doc) {
  std::map<std::string, std::string> byHost;
  for (const auto& till : doc["tills"]) byHost[till["host"]] = till["status"];
  return byHost;
}

// One fleet for all tests: written once, read many times.
class FleetReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new ScopedTempDir;
    const fs::path store = dir() / "store";
    for (const char* version : {"v2.0.0", "v2.1.0"}) {
      addBuild(store, "pay-gateway", version,
               {{"run.sh", tickingScript(std::string("pay-") + version)}});
    }
    fs::create_directories(logs());
    {
      std::unique_ptr<ServiceProcess> service;
      // Port 7777 may briefly be held by another test program.
      for (int attempt = 0; !service; ++attempt) {
        try {
          service = std::make_unique<ServiceProcess>(
              dir() / "root", store, std::vector<std::string>{}, 7777);
        } catch (const std::exception&) {
          if (attempt == 30) throw;
          std::this_thread::sleep_for(std::chrono::seconds(2));
        }
      }
      ServiceClient client(service->port());
      for (const char* action : {"download", "install", "start"}) {
        ASSERT_EQ(client.act(action, "pay-gateway", "v2.0.0").status, 200);
      }
      // POS-01 replaces pay-gateway, then finds it current; POS-02 finds it
      // current; POS-04 too, but its log is cut off below.
      runUpdaterAs("POS-01", dir(), logs() / "POS-01.log", {"-u=pay-gateway"});
      runUpdaterAs("POS-01", dir(), logs() / "POS-01.log", {"-u=pay-gateway"});
      runUpdaterAs("POS-02", dir(), logs() / "POS-02.log", {"-u=pay-gateway"});
      runUpdaterAs("POS-04", dir(), logs() / "POS-04.log", {"-u=pay-gateway"});
      service->signalAndWait(SIGTERM);
      for (const pid_t pid : processesIn(dir())) ::kill(pid, SIGKILL);
    }
    // POS-03 finds no installer.
    runUpdaterAs("POS-03", dir(), logs() / "POS-03.log", {"-u=pay-gateway"});
    // POS-04 was switched off before its run completed.
    std::string cut = readFile(logs() / "POS-04.log");
    cut.resize(cut.find("Update process completed!"));
    cut.resize(cut.rfind('\n') + 1);
    writeFile(logs() / "POS-04.log", cut);
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }
  static fs::path dir() { return temp_->path(); }
  static fs::path logs() { return temp_->path() / "logs"; }

  static ScopedTempDir* temp_;
};
ScopedTempDir* FleetReportTest::temp_ = nullptr;

TEST_F(FleetReportTest, FolderOfRealLogsAsSummaryJsonAndCsv) {
  const ProgramRun run =
      fleetReport({"-now=" + std::string(kNow), "-staleAfter=87600h",
                   "-json=fleet.json", "-csv", "fleet.csv", logs().string()},
                  dir());
  EXPECT_EQ(run.exitStatus, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Fleet of 4 tills at " + std::string(kNow)));
  EXPECT_THAT(run.out, HasSubstr("  ok 2   failed 1   incomplete 1   stale 0   "
                                 "uninstalled 0\n  5 runs"));
  EXPECT_THAT(run.out, HasSubstr("Failed (1):\n  POS-03 "));
  EXPECT_THAT(run.out, HasSubstr("Incomplete (1):\n  POS-04 "));
  EXPECT_THAT(run.out, HasSubstr("pay-gateway"));

  const auto doc = nlohmann::json::parse(readFile(dir() / "fleet.json"));
  EXPECT_EQ(statuses(doc),
            (std::map<std::string, std::string>{{"POS-01", "ok"},
                                                {"POS-02", "ok"},
                                                {"POS-03", "failed"},
                                                {"POS-04", "incomplete"}}));
  EXPECT_EQ(doc["summary"]["runs"], 5);
  EXPECT_EQ(doc["summary"]["unknownLines"], 0);
  const auto& last = doc["tills"][2];  // POS-01, the first ok till
  ASSERT_EQ(last["host"], "POS-01");
  EXPECT_EQ(last["source"], (logs() / "POS-01.log").string());
  EXPECT_EQ(last["earlierRuns"].size(), 1U);
  ASSERT_EQ(last["integrations"].size(), 1U);
  EXPECT_EQ(last["integrations"][0]["name"], "pay-gateway");
  EXPECT_EQ(last["integrations"][0]["version"], "v2.1.0");
  EXPECT_EQ(last["integrations"][0]["outcome"], "current");
  EXPECT_THAT(last["lines"][0].get<std::string>(),
              HasSubstr("Starting update process on host POS-01..."));

  const std::string csv = readFile(dir() / "fleet.csv");
  EXPECT_THAT(csv, ::testing::StartsWith("host,lastRun,status,integration,"));
  EXPECT_THAT(csv, HasSubstr("\r\nPOS-03,"));
  EXPECT_THAT(csv, HasSubstr(",ok,pay-gateway,v2.1.0,current,"));
}

TEST_F(FleetReportTest, ExitStatusForSchedulers) {
  const std::string ok1 = (logs() / "POS-01.log").string();
  const std::string ok2 = (logs() / "POS-02.log").string();
  const std::string missing = (logs() / "POS-99.log").string();
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    const char* shown;
  };
  for (const Case& c : {
           Case{{"-now=" + std::string(kNow), "-staleAfter=87600h", ok1, ok2},
                0,
                "ok 2   failed 0   incomplete 0   stale 0"},
           // Years later every till is stale.
           Case{{"-now=2040-01-01T00:00:00Z", logs().string()},
                1,
                "ok 0   failed 0   incomplete 0   stale 4"},
           // The missing file is named; the other is still read.
           Case{{"-staleAfter=87600h", missing, ok1}, 2, "Fleet of 1 tills"},
           Case{{"-staleAfter=87600h", missing}, 2, missing.c_str()},
           Case{{"-now=tomorrow", ok1}, 2, ""},
           Case{{}, 2, ""},
       }) {
    const ProgramRun run = fleetReport(c.args, dir());
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.shown));
  }
}

TEST_F(FleetReportTest, OneFileOverHttpAndRefusedOverUntrustedHttps) {
  const std::string log = readFile(logs() / "POS-02.log");
  httplib::Server plain;
  plain.Get("/logs/POS-02.log",
            [&](const httplib::Request&, httplib::Response& res) {
              res.set_content(log, "text/plain");
            });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { plain.listen_after_bind(); });
  // A server whose certificate no system root vouches for.
  HttpsServer untrusted;
  untrusted.reply("/logs/POS-03.log", {200, "x", "text/plain"});

  const std::string address =
      "http://127.0.0.1:" + std::to_string(port) + "/logs/POS-02.log";
  ProgramRun run =
      fleetReport({"-staleAfter=87600h", "-json=http.json", address}, dir());
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  const auto doc = nlohmann::json::parse(readFile(dir() / "http.json"));
  EXPECT_EQ(statuses(doc),
            (std::map<std::string, std::string>{{"POS-02", "ok"}}));
  EXPECT_EQ(doc["tills"][0]["source"], address);

  run = fleetReport({"-staleAfter=87600h", untrusted.url("/logs/POS-03.log")},
                    dir());
  EXPECT_EQ(run.exitStatus, 2) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Unreadable (1):\n  " +
                                 untrusted.url("/logs/POS-03.log") + ": "));
  plain.stop();
  serving.join();
}

TEST_F(FleetReportTest, PageShowsTheTilesAndFiltersTheTable) {
  const ProgramRun run =
      fleetReport({"-now=" + std::string(kNow), "-staleAfter=87600h",
                   "-html=fleet.html", logs().string()},
                  dir());
  EXPECT_EQ(run.exitStatus, 1) << run.out;
  const ProgramRun check = runProgram(
      "/usr/bin/python3",
      {std::string(UPDATER_TEST_SOURCE_DIR) + "/tests/browser/check_page.py",
       (dir() / "fleet.html").string(), "--expect-tile", "ok=2",
       "--expect-tile", "failed=1", "--expect-tile", "incomplete=1",
       "--expect-tile", "stale=0", "--hash", "status=failed", "--expect-rows",
       "1"},
      dir());
  EXPECT_EQ(check.exitStatus, 0) << check.out;
}

}  // namespace
}  // namespace vorlo::test
