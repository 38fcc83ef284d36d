// The built updater against the real installer service on port 7777: a full
// update pass with replacements and the logging correction, in real time.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "fleetlogs_test_support.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs build/updater with `args` in `directory`; returns the wall time in
// seconds. Its standard output goes to `directory`/updater.out.
double runUpdater(const fs::path& directory,
                  const std::vector<std::string>& args) {
  // The steady clock keeps the measured time right even if the system clock is set while the
  // updater runs.
  const auto began = std::chrono::steady_clock::now();
  const ProgramRun run = runProgram(builtProgram("updater"), args, directory);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
          .count();
  // A non-zero exit status is recorded without ending the run, so the output is still written to
  // updater.out and the caller's later checks still execute.
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  writeFile(directory / "updater.out", run.out);
  return seconds;
}

// One request line of the service's log: when it was answered (seconds of
// the day), how long it took, and its endpoint.
struct LoggedRequest {
  // Counted from midnight, so 01:02:03.5 becomes 3723.5.
  double answeredAt = 0;
  double tookSeconds = 0;
  std::string endpoint;
};

// Picks the request lines out of a log and returns them in log order. Lines that don't fit the
// pattern, such as plain messages, are passed over.
std::vector<LoggedRequest> requestsIn(const std::string& log) {
  std::vector<LoggedRequest> requests;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    int hours = 0, minutes = 0;
    double seconds = 0, took = 0;
    char method[8] = {}, path[128] = {};
    int status = 0;
    // The date is matched by %*10s, which stores nothing and is not counted, so a full match gives
    // 7. The widths 7 and 127 leave room for the terminating zero in the two buffers; widen both
    // together.
    if (std::sscanf(line.c_str(), "%*10sT%d:%d:%lfZ %7s %127s %d %lf ms",
                    &hours, &minutes, &seconds, method, path, &status,
                    &took) == 7) {
      // The log gives milliseconds and the record holds seconds, so 250 ms becomes 0.25. The first
      // eight characters of the path are dropped to leave names such as "config/get"; a shorter
      // path would make substr throw.
      requests.push_back({hours * 3600.0 + minutes * 60.0 + seconds,
                          took / 1000.0, std::string(path).substr(8)});
    }
  }
  return requests;
}

// Gives each test a service of its own on port 7777, with a store and an installation root inside
// one temporary directory. Tests install an old version through client_, run the updater as a
// separate program, and then judge the result by its log, the service's answers and the files on
// disk.
class UpdaterEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = temp_.path() / "store";
    root_ = temp_.path() / "root";
    // Each integration gets an older and a newer build. The tests install the older one, so that
    // the updater has something to find. The script's text carries the version, which later shows
    // which build wrote a log line.
    for (const char* version : {"v1.0.0", "v1.1.0"}) {
      addBuild(store_, "tarko-integration", version,
               {{"run.sh", tickingScript(std::string("tarko-") + version)}});
    }
    for (const char* version : {"v2.0.0", "v2.1.0"}) {
      addBuild(store_, "pay-gateway", version,
               {{"run.sh", tickingScript(std::string("pay-") + version)}});
    }
    // Port 7777 may briefly be held by another test program.
    for (int attempt = 0; !service_; ++attempt) {
      // A failed start is tried again after two seconds. Attempts 0 to 29 sleep, about a minute in
      // all, and the failure of attempt 30 is passed on and fails the test.
      try {
        service_ = std::make_unique<ServiceProcess>(
            root_, store_, std::vector<std::string>{}, 7777);
      } catch (const std::exception& e) {
        if (attempt == 30) throw;
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
    }
    client_ = std::make_unique<ServiceClient>(service_->port());
  }

  // The service is shut down before the leftovers are killed, so it is no longer there to start or
  // watch integrations. This all happens before temp_ is destroyed, because members go only after
  // the destructor's body.
  ~UpdaterEndToEndTest() override {
    client_.reset();
    service_.reset();
    for (const pid_t pid : processesIn(temp_.path())) ::kill(pid, SIGKILL);
  }

  // Brings one version to the running state through the service's own actions. The configuration
  // is saved before the start, so the first run already has it. A failed ASSERT leaves only this
  // helper, not the calling test.
  void installRunning(const std::string& name, const std::string& version,
                      const std::string& config) {
    ASSERT_EQ(client_->act("download", name, version).status, 200);
    ASSERT_EQ(client_->act("install", name, version).status, 200);
    ASSERT_EQ(client_->act("config/save", name, version, config).status, 200);
    ASSERT_EQ(client_->act("start", name, version).status, 200);
  }

  fs::path dirOf(const std::string& name, const std::string& version) {
    return root_ / "integrations" / name / version;
  }

  // The "info" record of `name`.
  nlohmann::json infoOf(const std::string& name) {
    // Asks the service anew on each call, so two calls may see different states. A name that isn't
    // listed is recorded as a failure and yields a null value.
    const JsonReply info = client_->get("info");
    for (const auto& integration : info.body["data"]["integrations"]) {
      if (integration["name"] == name) return integration;
    }
    ADD_FAILURE() << name << " missing in " << info.text;
    return {};
  }

  ScopedTempDir temp_;
  fs::path store_;
  fs::path root_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ServiceClient> client_;
};

TEST_F(UpdaterEndToEndTest, UpdatePassReplacesCarriesLogsAndCorrectsTarko) {
  installRunning("tarko-integration", "v1.0.0",
                 R"({"logLevel":"INFO","LogLevel":"kept","shop":{"id":42}})");
  installRunning("pay-gateway", "v2.0.0", R"({"merchant":"M-1"})");
  const fs::path oldTarkoLog =
      dirOf("tarko-integration", "v1.0.0") / "logs/output.log";
  for (int i = 0; i < 100 && readFile(oldTarkoLog).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  writeFile(temp_.path() / "update.yaml",
            "All:\n"
            "  - name: tarko-integration\n"
            "    version: \"\"\n"
            "  - name: pay-gateway\n"
            "    version: \"\"\n");

  const double seconds = runUpdater(
      temp_.path(), {"-silentMode=false", "-updateFile",
                     (temp_.path() / "update.yaml").string(), "-logFileName",
                     (temp_.path() / "updater.log").string()});
  std::printf("update pass with two replacements and one correction: %.2f s\n",
              seconds);

  const std::string runLog = readFile(temp_.path() / "updater.log");
  EXPECT_THAT(runLog, HasSubstr("Specified version v1.1.0 of "
                                "tarko-integration was successfully "
                                "installed!"));
  EXPECT_THAT(runLog, HasSubstr("Specified version v2.1.0 of pay-gateway was "
                                "successfully installed!"));
  EXPECT_THAT(runLog, HasSubstr("Correction for tarko-integration "
                                "successfully completed!"));
  EXPECT_THAT(runLog, ::testing::Not(HasSubstr("Failed")));

  // The fleet report reads the same: both updated, the till ok.
  const fleetlogs::Till till = reportedTill(runLog);
  EXPECT_EQ(till.status, fleetlogs::TillStatus::ok) << till.reason;
  ASSERT_EQ(till.integrations.size(), 2u);
  for (const fleetlogs::IntegrationState& state : till.integrations) {
    EXPECT_EQ(state.outcome, fleetlogs::Outcome::updated) << state.name;
  }
  EXPECT_EQ(till.integrations[0].name, "pay-gateway");
  EXPECT_EQ(till.integrations[0].version, "v2.1.0");
  EXPECT_EQ(till.integrations[1].name, "tarko-integration");
  EXPECT_EQ(till.integrations[1].from, "v1.0.0");
  EXPECT_EQ(till.integrations[1].version, "v1.1.0");

  // The new versions run, beside nothing of the old ones.
  const nlohmann::json tarko = infoOf("tarko-integration");
  EXPECT_EQ(tarko["version"], "v1.1.0");
  EXPECT_EQ(tarko["status"], "running");
  EXPECT_EQ(infoOf("pay-gateway")["version"], "v2.1.0");
  EXPECT_EQ(infoOf("pay-gateway")["status"], "running");
  EXPECT_FALSE(fs::exists(dirOf("tarko-integration", "v1.0.0")));
  EXPECT_TRUE(processesIn(root_ / "integrations/pay-gateway/v2.0.0").empty());

  // The configuration came across and was corrected; other keys stay.
  const auto config = nlohmann::json::parse(tarko["config"].get<std::string>());
  EXPECT_EQ(config["logLevel"], "DEBUG");
  EXPECT_EQ(config["logTarget"], "FILE");
  EXPECT_EQ(config["logFormat"], "JSON");
  EXPECT_EQ(config["logRotateBytes"], 50000000);
  EXPECT_EQ(config["logRotateDuration"], 30);
  EXPECT_EQ(config["logRotateMaxFiles"], 3);
  EXPECT_EQ(config["LogLevel"], "kept");
  EXPECT_EQ(config["shop"]["id"], 42);
  EXPECT_EQ(infoOf("pay-gateway")["config"], R"({"merchant":"M-1"})");

  // The old version's log lines are in the new version's logs directory,
  // followed by the new version's own.
  const fs::path newTarkoLog =
      dirOf("tarko-integration", "v1.1.0") / "logs/output.log";
  for (int i = 0; i < 100 && readFile(newTarkoLog).find("tarko-v1.1.0") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string carried = readFile(newTarkoLog);
  EXPECT_THAT(carried, HasSubstr("tarko-v1.0.0 tick"));
  EXPECT_THAT(carried, HasSubstr("tarko-v1.1.0 tick"));
  EXPECT_LT(carried.find("tarko-v1.0.0 tick"), carried.find("tarko-v1.1.0"));
  EXPECT_THAT(readFile(dirOf("pay-gateway", "v2.1.0") / "logs/output.log"),
              HasSubstr("pay-v2.0.0 tick"));

  // The updater's temporary directories are gone.
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    EXPECT_THAT(entry.path().filename().string(),
                ::testing::Not(HasSubstr("vorlo_installer_updater_temp_")));
  }
}

// Also reports how long the replacement takes (the seven actions with their
// pauses, as the service's log times them); the figure is a measurement, not
// an assertion, since a loaded machine stretches it.
TEST_F(UpdaterEndToEndTest, ReplacementWithSaveConfigKeepsConfiguration) {
  // No update file this time: the integration is named on the command line, and keeping its
  // configuration is asked for by a flag.
  installRunning("pay-gateway", "v2.0.0", R"({"merchant":"M-1"})");
  const double wall = runUpdater(
      temp_.path(), {"-silentMode=false", "-saveConfig=true", "-u=pay-gateway",
                     "-logFileName", (temp_.path() / "updater.log").string()});
  EXPECT_EQ(infoOf("pay-gateway")["version"], "v2.1.0");
  EXPECT_EQ(infoOf("pay-gateway")["config"], R"({"merchant":"M-1"})");

  // The seven actions, from the arrival of "config/get" to the end of the
  // pause after "start", as the service's log times them.
  const std::vector<LoggedRequest> requests = requestsIn(service_->log());
  // The configuration has to be fetched before "remove" and saved again before "start", so the
  // order matters as much as the set of actions.
  const std::vector<std::string> order = {
      "config/get", "stop",        "remove", "download",
      "install",    "config/save", "start"};
  ASSERT_GE(requests.size(), order.size()) << service_->log();
  // Searches backwards for the last "config/get", because the log also holds the requests of the
  // installation before it and the info queries after it. `first` ends one past its index: with 14
  // requests and the match at index 5, it is 6, nine requests remain from there, and the range
  // below covers indexes 5 to 11.
  std::size_t first = requests.size();
  while (first > 0 && requests[first - 1].endpoint != "config/get") --first;
  ASSERT_GT(first, 0u);
  ASSERT_GE(requests.size() - (first - 1), order.size()) << service_->log();
  const std::vector<LoggedRequest> last(requests.begin() + (first - 1),
                                        requests.begin() + (first + 6));
  double handling = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The seven entries must follow each other directly; a foreign request among them would shift
    // the rest and fail here.
    EXPECT_EQ(last[i].endpoint, order[i]);
    handling += last[i].tookSeconds;
    std::printf("  %-12s %6.1f ms\n", last[i].endpoint.c_str(),
                last[i].tookSeconds * 1000);
  }
  // A request is logged when answered, so its duration is taken off to get the arrival. The 1.0
  // stands for the pause after "start", which no log line shows. If "config/get" is answered at
  // 100.2 after 0.2 s and "start" at 107.0, the result is 107.0 - 100.0 + 1.0 = 8.0 s.
  const double actions = last.back().answeredAt -
                         (last.front().answeredAt - last.front().tookSeconds) +
                         1.0;
  std::printf(
      "replacement with -saveConfig: updater wall time %.3f s, seven "
      "actions %.3f s, service handling %.1f ms\n",
      wall, actions, handling * 1000);
  EXPECT_THAT(readFile(temp_.path() / "updater.log"),
              HasSubstr("Specified version v2.1.0 of pay-gateway was "
                        "successfully installed!"));
}

// What an integration keeps in its data folder (its HOME, a queue of unsent
// transactions say) is there after the updater replaced its version, and
// the new version runs as the same user; the updater's requests come in
// their fixed order.
TEST_F(UpdaterEndToEndTest, AnUpdateKeepsTheIntegrationsData) {
  installRunning("pay-gateway", "v2.0.0", R"({"merchant":"M-1"})");
  const fs::path data = root_ / "data/pay-gateway";
  fs::create_directories(data);
  writeFile(data / "queue.txt", "txn-1\ntxn-2\n");
  struct stat before {};
  ASSERT_EQ(::stat(data.c_str(), &before), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(
        ::chown((data / "queue.txt").c_str(), before.st_uid, before.st_gid), 0);
  }
  runUpdater(temp_.path(),
             {"-silentMode=false", "-u=pay-gateway", "-logFileName",
              (temp_.path() / "updater.log").string()});
  const std::string serviceLog = service_->log();
  EXPECT_THAT(readFile(temp_.path() / "updater.log"),
              HasSubstr("Specified version v2.1.0 of pay-gateway was "
                        "successfully installed!"));
  EXPECT_EQ(infoOf("pay-gateway")["version"], "v2.1.0");
  EXPECT_EQ(infoOf("pay-gateway")["status"], "running");
  EXPECT_EQ(readFile(data / "queue.txt"), "txn-1\ntxn-2\n");
  struct stat after {};
  ASSERT_EQ(::stat(data.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);

  std::vector<std::string> order;
  for (const LoggedRequest& request : requestsIn(serviceLog)) {
    order.push_back(request.endpoint);
  }
  const std::vector<std::string> replacement = {
      "list",     "config/get", "stop",        "remove",
      "download", "install",    "config/save", "start"};
  ASSERT_GE(order.size(), replacement.size()) << serviceLog;
  EXPECT_EQ(
      std::vector<std::string>(
          order.end() - static_cast<long>(replacement.size()), order.end()),
      replacement)
      << serviceLog;
}

// Store folders whose names are not canonical version texts are not
// offered, so the updater never removes an integration for a build it then
// cannot download.
TEST_F(UpdaterEndToEndTest, NonCanonicalStoreFoldersAreNotOffered) {
  installRunning("pay-gateway", "v2.0.0", R"({"merchant":"M-1"})");
  // Read as numbers, all three are above v2.1.0 and would win if they were offered. They lack the
  // "v", lack the third part, and have a leading zero, in that order.
  for (const char* odd : {"2.5.0", "v2.6", "v02.7.0"}) {
    addBuild(store_, "pay-gateway", odd, {{"run.sh", tickingScript("odd")}});
  }
  runUpdater(temp_.path(),
             {"-silentMode=false", "-u=pay-gateway", "-logFileName",
              (temp_.path() / "updater.log").string()});
  const std::string runLog = readFile(temp_.path() / "updater.log");
  EXPECT_THAT(runLog, HasSubstr("Specified version v2.1.0 of pay-gateway was "
                                "successfully installed!"));
  EXPECT_THAT(runLog, ::testing::Not(HasSubstr("Failed")));
  EXPECT_EQ(infoOf("pay-gateway")["version"], "v2.1.0");
  EXPECT_EQ(infoOf("pay-gateway")["status"], "running");
  EXPECT_EQ(infoOf("pay-gateway")["config"], R"({"merchant":"M-1"})");
}

// "-updateInstaller" makes the service, run by its launcher, replace its own
// program with the newer build, which the launcher runs with the same
// arguments; its integrations are started again once.
TEST_F(UpdaterEndToEndTest, UpdateInstallerReplacesTheRunningService) {
  // The fixture's service has to go first, as it holds port 7777 and the same root. The client
  // goes before the service it talks to.
  client_.reset();
  service_.reset();
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "installer-service";
  // The service will replace its own program file, so it runs from a copy and the build directory
  // stays untouched for other tests.
  fs::copy_file(fs::path(UPDATER_TEST_BINARY_DIR) / "installer-service",
                program);
  // The newer program is offered through the store like any integration build, under the name
  // "installer-service".
  addBuild(store_, "installer-service", "v1.1.0",
           {{"installer-service", readFile(fs::path(UPDATER_TEST_BINARY_DIR) /
                                           "installer-service-next")}});
  // The port may take a moment to become free again, so the start is retried as in SetUp. The
  // settling time is set to 500 ms to keep the wait for the final log message short.
  for (int attempt = 0; !service_; ++attempt) {
    try {
      service_ = std::make_unique<ServiceProcess>(
          root_, store_, std::vector<std::string>{}, 7777, program,
          std::vector<std::string>{
              "--staged", (root_ / "staged/installer-service").string(),
              "--settle-ms", "500"});
    } catch (const std::exception&) {
      if (attempt == 30) throw;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  client_ = std::make_unique<ServiceClient>(service_->port());
  installRunning("pay-gateway", "v2.0.0", R"({"merchant":"M-1"})");
  const pid_t servicePid = service_->pid();
  // Reads the process id from the service's state file at the moment of the call, so the same
  // lambda serves before and after the update. An entry without a pid gives 0.
  const auto integrationPid = [&] {
    const auto state =
        nlohmann::json::parse(readFile(root_ / "state.json"), nullptr, false);
    return state["integrations"]["pay-gateway"].value("pid", 0);
  };
  const pid_t before = integrationPid();

  const double seconds = runUpdater(
      temp_.path(), {"-silentMode=false", "-updateInstaller", "-logFileName",
                     (temp_.path() / "updater.log").string()});
  std::printf("updater -updateInstaller: %.2f s\n", seconds);
  // The updater's log only tells of staging. The exchange itself is awaited separately below.
  EXPECT_THAT(readFile(temp_.path() / "updater.log"),
              HasSubstr("Installer update v1.1.0 is verified and staged"));

  std::string version;
  // Polls up to 200 times with 100 ms between. The service may be unable to answer while it is
  // being exchanged, so a status other than 200 just leads to another round.
  for (int i = 0; i < 200 && version != "v1.1.0"; ++i) {
    const JsonReply info = client_->get("info");
    if (info.status == 200) version = info.body["data"]["version"];
    if (version != "v1.1.0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(version, "v1.1.0") << service_->log();
  // Kept once it has run its settling time.
  for (int i = 0;
       i < 100 && service_->log().find("installer-service updated to v1.1.0") ==
                      std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The process started by the test must be the same one as before: the exchange happens beneath
  // the launcher, without ending it.
  EXPECT_EQ(service_->pid(), servicePid);
  EXPECT_TRUE(processAlive(servicePid));
  // Asks the files themselves: the program at the old path is now the new build, and the former
  // one is kept beside it under ".previous".
  EXPECT_EQ(runProgram(program, {"--version"}, temp_.path()).out,
            "installer-service v1.1.0\n");
  EXPECT_EQ(runProgram(bin / "installer-service.previous", {"--version"},
                       temp_.path())
                .out,
            "installer-service v1.0.0\n");
  EXPECT_FALSE(fs::exists(bin / "update.json"));
  EXPECT_FALSE(fs::exists(bin / "failed.json"));
  EXPECT_THAT(service_->log(),
              HasSubstr("installer-service updated to v1.1.0"));
  // The integration runs again, restarted once.
  EXPECT_EQ(infoOf("pay-gateway")["status"], "running");
  // A new id together with the death of the old process shows a real restart, not an integration
  // that merely kept running.
  EXPECT_NE(integrationPid(), before);
  EXPECT_FALSE(processAlive(before));
  // Every process in the integration's directory must belong to the group of the recorded id. A
  // second start would leave processes in another group and fail here.
  for (const pid_t pid : processesIn(dirOf("pay-gateway", "v2.0.0"))) {
    EXPECT_EQ(::getpgid(pid), integrationPid()) << pid;
  }
  // Asked again, it is up to date.
  EXPECT_EQ(client_->get("update").body["message"],
            "Installer is up to date (v1.1.0)");
}

}  // namespace
}  // namespace vorlo::test
