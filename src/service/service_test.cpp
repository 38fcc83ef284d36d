// The installer service as its clients meet it: the built program on a
// loopback port, spoken to over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/utf8.h"
#include "service/store/manifest.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Waits up to five seconds for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = temp_.path() / "store";
    root_ = temp_.path() / "root";
    addBuild(store_, "pay", "v1.0.0", {{"run.sh", tickingScript("pay-1")}},
             nlohmann::json{{"logLevel", "INFO"}});
    addBuild(store_, "pay", "v1.10.0",
             {{"run.sh", tickingScript("pay-10")}, {"lib/data.txt", "x"}});
    addBuild(store_, "pay", "v1.9.0", {{"run.sh", tickingScript("pay-9")}});
  }

  void startService(std::vector<std::string> args = {}) {
    // The client goes first: an open connection delays the service's stop.
    client_.reset();
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(root_, store_, args);
    client_ = std::make_unique<ServiceClient>(service_->port());
  }

  // Downloads and installs `version` of "pay"; expects both to succeed.
  void installPay(const std::string& version) {
    ASSERT_EQ(client_->act("download", "pay", version).status, 200);
    ASSERT_EQ(client_->act("install", "pay", version).status, 200);
  }

  pid_t recordedPid(const std::string& name) {
    const auto state =
        nlohmann::json::parse(readFile(root_ / "state.json"), nullptr, false);
    return state["integrations"][name].value("pid", 0);
  }

  fs::path payDir(const std::string& version) {
    return root_ / "integrations" / "pay" / version;
  }

  ~ServiceTest() override {
    client_.reset();
    service_.reset();
    // No integration process outlives a test.
    for (const pid_t pid : processesIn(temp_.path())) ::kill(pid, SIGKILL);
  }

  ScopedTempDir temp_;
  fs::path store_;
  fs::path root_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ServiceClient> client_;
};

TEST_F(ServiceTest, LifecycleOfOneIntegration) {
  startService();

  JsonReply info = client_->get("info");
  ASSERT_EQ(info.status, 200) << info.text;
  EXPECT_EQ(info.body["httpCode"], 200);
  EXPECT_EQ(info.body["status"], "OK");
  EXPECT_THAT(info.body["dateTime"].get<std::string>(),
              ::testing::MatchesRegex(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(info.body["data"]["version"], "v1.0.0");
  EXPECT_FALSE(info.body["data"].contains("integrations")) << info.text;

  const JsonReply list = client_->act("list", "pay");
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["data"]["builds"],
            (nlohmann::json{"v1.0.0", "v1.9.0", "v1.10.0"}));

  installPay("v1.0.0");
  EXPECT_TRUE(fs::exists(root_ / "cache/pay/v1.0.0/run.sh"));
  EXPECT_TRUE(fs::is_directory(payDir("v1.0.0") / "logs"));
  info = client_->get("info");
  ASSERT_EQ(info.body["data"]["integrations"].size(), 1u) << info.text;
  const nlohmann::json pay = info.body["data"]["integrations"][0];
  EXPECT_EQ(pay["name"], "pay");
  EXPECT_EQ(pay["binaryName"], "run.sh");
  EXPECT_EQ(pay["status"], "stopped");
  EXPECT_EQ(pay["version"], "v1.0.0");
  EXPECT_EQ(pay["directory"], fs::weakly_canonical(payDir("v1.0.0")).string());
  EXPECT_EQ(pay["config"], R"({"logLevel":"INFO"})");

  // The configuration is kept exactly as sent; a request without one leaves
  // it as it is.
  const std::string config = "{\"url\": \"https://a?b=1&c=<2>\",\n \"n\": 1}";
  ASSERT_EQ(client_->act("config/save", "pay", "v1.0.0", config).status, 200);
  ASSERT_EQ(client_->act("config/save", "pay", "v1.0.0").status, 200);
  const JsonReply got = client_->act("config/get", "pay", "v1.0.0");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["data"]["config"], config);
  EXPECT_EQ(readFile(payDir("v1.0.0") / "config.json"), config);

  ASSERT_EQ(client_->act("start", "pay", "v1.0.0").status, 200);
  pid_t pid = recordedPid("pay");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processAlive(pid));
  EXPECT_TRUE(eventually([&] {
    return readFile(payDir("v1.0.0") / "logs/output.log").find("pay-1 tick") !=
           std::string::npos;
  }));
  EXPECT_EQ(client_->get("info").body["data"]["integrations"][0]["status"],
            "running");
  // Starting again is harmless and keeps the one process.
  EXPECT_EQ(client_->act("start", "pay").status, 200);
  EXPECT_EQ(recordedPid("pay"), pid);

  // Saving with restartService restarts a running integration.
  ASSERT_EQ(client_
                ->post("config/save", R"({"entity":"pay","config":"{\"n\":2}",)"
                                      R"("restartService":true})")
                .status,
            200);
  const pid_t restarted = recordedPid("pay");
  EXPECT_NE(restarted, pid);
  EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
  ASSERT_TRUE(processAlive(restarted));
  const pid_t before = pid;
  pid = restarted;
  EXPECT_NE(before, pid);

  // The integration holds nothing of the service but its standard streams:
  // no socket, no file of the service.
  for (const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    EXPECT_THAT(target, ::testing::Not(HasSubstr("socket:")));
    EXPECT_THAT(target, ::testing::Not(HasSubstr("state.json")));
  }

  ASSERT_EQ(client_->act("stop", "pay", "v1.0.0").status, 200);
  EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
  EXPECT_TRUE(processesIn(payDir("v1.0.0")).empty());
  EXPECT_EQ(client_->get("info").body["data"]["integrations"][0]["status"],
            "stopped");
  EXPECT_EQ(client_->act("stop", "pay", "v1.0.0").status, 200);

  ASSERT_EQ(client_->act("remove", "pay", "v1.0.0").status, 200);
  EXPECT_FALSE(fs::exists(payDir("v1.0.0")));
  EXPECT_FALSE(client_->get("info").body["data"].contains("integrations"));

  // A new version goes into a directory of its own beside the old one.
  installPay("v1.10.0");
  EXPECT_EQ(readFile(payDir("v1.10.0") / "lib/data.txt"), "x");
  EXPECT_EQ(readFile(payDir("v1.10.0") / "config.json"), "{}");
}

// The cached builds of "pay", newest last.
std::vector<std::string> cachedBuilds(const fs::path& root) {
  std::vector<std::string> builds;
  std::error_code ec;
  for (fs::directory_iterator it(root / "cache/pay", ec), end; !ec && it != end;
       it.increment(ec)) {
    builds.push_back(it->path().filename().string());
  }
  std::sort(builds.begin(), builds.end());
  return builds;
}

// The download cache holds the installed build (the last good one) and the
// one on its way in, no more: an install drops the others, a download while
// a build is installed drops all but the two, and "purge" drops the rest.
// A remove keeps the integration's data until it is purged.
TEST_F(ServiceTest, TheCacheKeepsTheLastGoodBuild) {
  startService();
  using Builds = std::vector<std::string>;
  installPay("v1.0.0");
  EXPECT_EQ(cachedBuilds(root_), Builds{"v1.0.0"});
  ASSERT_EQ(client_->act("download", "pay", "v1.9.0").status, 200);
  ASSERT_EQ(client_->act("download", "pay", "v1.10.0").status, 200);
  EXPECT_EQ(cachedBuilds(root_), (Builds{"v1.0.0", "v1.10.0"}));
  ASSERT_EQ(client_->act("remove", "pay", "v1.0.0").status, 200);
  // Nothing installed: the last good build stays beside what comes.
  ASSERT_EQ(client_->act("download", "pay", "v1.9.0").status, 200);
  EXPECT_EQ(cachedBuilds(root_), (Builds{"v1.0.0", "v1.10.0", "v1.9.0"}));
  ASSERT_EQ(client_->act("install", "pay", "v1.10.0").status, 200);
  EXPECT_EQ(cachedBuilds(root_), Builds{"v1.10.0"});
  fs::create_directories(root_ / "data/pay");
  writeFile(root_ / "data/pay/kept", "kept");
  ASSERT_EQ(client_->act("remove", "pay", "v1.10.0").status, 200);
  EXPECT_EQ(cachedBuilds(root_), Builds{"v1.10.0"});
  EXPECT_EQ(readFile(root_ / "data/pay/kept"), "kept");
  EXPECT_EQ(client_->act("purge", "nothing").status, 404);
  const JsonReply purged = client_->act("purge", "pay");
  EXPECT_EQ(purged.status, 200) << purged.text;
  EXPECT_FALSE(fs::exists(root_ / "cache/pay"));
  EXPECT_FALSE(fs::exists(root_ / "data/pay"));
  EXPECT_FALSE(fs::exists(root_ / "integrations/pay"));
}

TEST_F(ServiceTest, StopEndsTheWholeProcessGroupAndKillsAfterGrace) {
  // A program that ignores SIGTERM and has a child of its own.
  addBuild(store_, "stubborn", "v1.0.0",
           {{"run.sh",
             "#!/bin/sh\ntrap '' TERM\nsleep 1000 &\n"
             "while true; do sleep 0.1; done\n"}});
  startService({"--grace-ms", "300"});
  ASSERT_EQ(client_->act("download", "stubborn", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("install", "stubborn", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("start", "stubborn").status, 200);
  const fs::path dir = root_ / "integrations/stubborn/v1.0.0";
  EXPECT_TRUE(eventually([&] { return processesIn(dir).size() >= 2; }));
  const JsonReply stopped = client_->act("stop", "stubborn");
  EXPECT_EQ(stopped.status, 200) << stopped.text;
  EXPECT_TRUE(eventually([&] { return processesIn(dir).empty(); }));
}

TEST_F(ServiceTest, ErrorsCarryTheErrorEnvelope) {
  startService({"--max-body-bytes", "65536"});
  installPay("v1.0.0");
  struct Case {
    std::string what, method, endpoint, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown endpoint", "GET", "nothing", "", 404, "no endpoint"},
      {"unknown action", "POST", "explode", R"({"entity":"pay"})", 404,
       "no endpoint"},
      {"wrong method", "GET", "stop", "", 405, "not allowed"},
      {"not JSON", "POST", "stop", "{entity", 400, "not valid JSON"},
      {"not an object", "POST", "stop", "[1]", 400, "not a JSON object"},
      {"wrong type", "POST", "stop", R"({"entity":1})", 400,
       "entity is not a string"},
      {"too deep", "POST", "stop",
       std::string(100, '[') + std::string(100, ']'), 400, "nested too deeply"},
      {"too large", "POST", "config/save",
       R"({"entity":"pay","config":")" + std::string(70000, 'x') + "\"}", 413,
       "exceeds 65536 bytes"},
      {"unknown integration", "POST", "config/get", R"({"entity":"nope"})", 404,
       "not installed"},
      {"unknown store entry", "POST", "list", R"({"entity":"nope"})", 404,
       "no integration nope"},
      {"unknown build", "POST", "download",
       R"({"entity":"pay","version":"v9.0.0"})", 404, "not in the build store"},
      {"install before download", "POST", "install",
       R"({"entity":"other","version":"v1.0.0"})", 404, "not found"},
      {"download without version", "POST", "download", R"({"entity":"pay"})",
       400, "needs the version"},
      {"another version installed", "POST", "install",
       R"({"entity":"pay","version":"v1.9.0"})", 409, "remove it before"},
      {"version mismatch", "POST", "start",
       R"({"entity":"pay","version":"v1.9.0"})", 409,
       "installed in version v1.0.0"},
      {"config not an object", "POST", "config/save",
       R"({"entity":"pay","config":"[1,2]"})", 400, "not a JSON object"},
      {"config with trailing text", "POST", "config/save",
       R"({"entity":"pay","config":"{} x"})", 400, "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JsonReply reply = c.method == "GET"
                                ? client_->get(c.endpoint)
                                : client_->post(c.endpoint, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    EXPECT_EQ(reply.body.value("httpCode", 0), c.status) << reply.text;
    EXPECT_FALSE(reply.body.value("status", "").empty());
    EXPECT_FALSE(reply.body.value("dateTime", "").empty());
    EXPECT_THAT(reply.body.value("message", ""), HasSubstr(c.message));
  }

  // Install before download, for a build the store has.
  ASSERT_EQ(client_->act("stop", "pay").status, 200);
  ASSERT_EQ(client_->act("remove", "pay").status, 200);
  const JsonReply early = client_->act("install", "pay", "v1.9.0");
  EXPECT_EQ(early.status, 409);
  EXPECT_THAT(early.body.value("message", ""),
              HasSubstr("not been downloaded"));

  // Remove while running.
  installPay("v1.9.0");
  ASSERT_EQ(client_->act("start", "pay").status, 200);
  EXPECT_EQ(client_->act("remove", "pay", "v1.9.0").status, 409);
  EXPECT_TRUE(fs::exists(payDir("v1.9.0")));

  // The service log has one line per request and never a configuration.
  ASSERT_EQ(
      client_->act("config/save", "pay", "", R"({"secret":"hunter2"})").status,
      200);
  // A request's line is written once its reply has gone out.
  EXPECT_TRUE(eventually([&] {
    return service_->log().find("POST /api/v1/config/save 200") !=
           std::string::npos;
  }));
  const std::string log = service_->log();
  EXPECT_THAT(log, HasSubstr("GET /api/v1/nothing 404"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(ServiceTest, NamesThatCouldEscapeAreRefusedBeforeAnyFileIsTouched) {
  // A build outside the store that an escaping name would reach.
  addBuild(temp_.path(), "outside", "v1.0.0", {{"run.sh", "#!/bin/sh\n"}});
  startService();
  const std::vector<std::string> bad = {"",
                                        "..",
                                        ".",
                                        "../outside",
                                        "a/b",
                                        "a\\b",
                                        ".hidden",
                                        "x\x01y",
                                        "line\nbreak",
                                        "c:x",
                                        std::string(200, 'a')};
  for (const std::string& name : bad) {
    SCOPED_TRACE("name: " + name);
    for (const char* action :
         {"list", "download", "install", "config/save", "start", "remove"}) {
      SCOPED_TRACE(action);
      EXPECT_EQ(client_->act(action, name, "v1.0.0", "{}").status, 400);
      if (!name.empty()) {
        EXPECT_EQ(client_->act(action, "pay", name, "{}").status, 400);
      }
    }
  }
  // An empty entity with the "entity" key present, and a version that walks
  // up into the other integration's builds.
  EXPECT_EQ(client_->post("list", R"({"entity":""})").status, 400);
  EXPECT_EQ(client_->act("download", "pay", "../../outside/v1.0.0").status,
            400);
  EXPECT_FALSE(fs::exists(root_ / "cache/pay"));
  EXPECT_TRUE(fs::is_empty(root_ / "integrations"));
}

TEST_F(ServiceTest, CorruptedBuildsAreNeverInstalledOrRun) {
  startService();
  // Tampered in the store: the download fails and leaves no copy.
  writeFile(store_ / "pay/v1.9.0/run.sh", "#!/bin/sh\necho evil\n");
  const JsonReply download = client_->act("download", "pay", "v1.9.0");
  EXPECT_EQ(download.status, 500);
  EXPECT_THAT(download.body.value("message", ""),
              HasSubstr("checksum mismatch for file run.sh"));
  EXPECT_FALSE(fs::exists(root_ / "cache/pay/v1.9.0"));
  EXPECT_EQ(client_->act("install", "pay", "v1.9.0").status, 409);

  // Tampered in the cache after a good download: the install fails.
  ASSERT_EQ(client_->act("download", "pay", "v1.0.0").status, 200);
  writeFile(root_ / "cache/pay/v1.0.0/run.sh", "#!/bin/sh\necho evil\n");
  EXPECT_EQ(client_->act("install", "pay", "v1.0.0").status, 500);
  EXPECT_FALSE(fs::exists(payDir("v1.0.0")));

  // Tampered after installation: the start fails and nothing runs.
  installPay("v1.0.0");
  writeFile(payDir("v1.0.0") / "run.sh", "#!/bin/sh\nsleep 100\n");
  const JsonReply start = client_->act("start", "pay");
  EXPECT_EQ(start.status, 500);
  EXPECT_THAT(start.body.value("message", ""), HasSubstr("verification"));
  EXPECT_TRUE(processesIn(payDir("v1.0.0")).empty());

  // A verified program that cannot be executed: the reason comes back.
  addBuild(store_, "broken", "v1.0.0",
           {{"run.sh", "#!/nonexistent/interpreter\n"}});
  ASSERT_EQ(client_->act("download", "broken", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("install", "broken", "v1.0.0").status, 200);
  const JsonReply broken = client_->act("start", "broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_THAT(broken.body.value("message", ""),
              HasSubstr("No such file or directory"));
  EXPECT_EQ(client_->get("info").body["data"]["integrations"][0]["status"],
            "stopped");
}

TEST_F(ServiceTest, StateSurvivesRestartAndCrash) {
  startService();
  installPay("v1.0.0");
  ASSERT_EQ(client_->act("config/save", "pay", "", R"({"a":1})").status, 200);
  ASSERT_EQ(client_->act("start", "pay").status, 200);
  const pid_t first = recordedPid("pay");

  // A clean stop ends the integration; the next start brings it back.
  const int status = service_->signalAndWait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(eventually([&] { return !processAlive(first); }));
  EXPECT_THAT(service_->log(), HasSubstr("stopping pay v1.0.0"));
  startService();
  JsonReply info = client_->get("info");
  ASSERT_EQ(info.body["data"]["integrations"].size(), 1u) << info.text;
  EXPECT_EQ(info.body["data"]["integrations"][0]["status"], "running");
  EXPECT_EQ(info.body["data"]["integrations"][0]["config"], R"({"a":1})");
  const pid_t second = recordedPid("pay");
  EXPECT_NE(second, first);
  EXPECT_TRUE(processAlive(second));

  // After a crash the orphaned process is ended and the integration runs
  // again as the new service's child: one process, not two.
  service_->signalAndWait(SIGKILL);
  EXPECT_TRUE(processAlive(second));
  // What an interrupted install and configuration write would leave.
  fs::create_directories(root_ / "integrations/pay/.partial-v1.9.0-abc123");
  fs::create_directories(root_ /
                         "staged/installer-service/.partial-v1.1.0-abc123");
  writeFile(payDir("v1.0.0") / ".config.json.77.0.tmp", R"({"a":)");
  startService();
  EXPECT_FALSE(fs::exists(root_ / "integrations/pay/.partial-v1.9.0-abc123"));
  EXPECT_FALSE(
      fs::exists(root_ / "staged/installer-service/.partial-v1.1.0-abc123"));
  EXPECT_FALSE(fs::exists(payDir("v1.0.0") / ".config.json.77.0.tmp"));
  EXPECT_EQ(readFile(payDir("v1.0.0") / "config.json"), R"({"a":1})");
  EXPECT_TRUE(eventually([&] { return !processAlive(second); }));
  info = client_->get("info");
  EXPECT_EQ(info.body["data"]["integrations"][0]["status"], "running");
  const pid_t third = recordedPid("pay");
  for (const pid_t pid : processesIn(payDir("v1.0.0"))) {
    EXPECT_EQ(::getpgid(pid), third) << pid;
  }

  // A stopped integration stays stopped across a restart.
  ASSERT_EQ(client_->act("stop", "pay").status, 200);
  startService();
  info = client_->get("info");
  EXPECT_EQ(info.body["data"]["integrations"][0]["status"], "stopped");
}

// Started without its launcher the service verifies and stages a newer
// build of itself but says that it cannot replace itself, and goes on.
TEST_F(ServiceTest, UpdateWithoutTheLauncherStagesButDoesNotReplace) {
  startService();
  JsonReply update = client_->get("update");
  ASSERT_EQ(update.status, 200);
  EXPECT_EQ(update.body["message"], "Installer is up to date (v1.0.0)");

  addBuild(store_, "installer-service", "v0.9.0", {{"bin", "old"}});
  addBuild(store_, "installer-service", "v1.1.0", {{"bin", "new"}});
  update = client_->get("update");
  EXPECT_EQ(update.status, 503) << update.text;
  EXPECT_THAT(update.body.value("message", ""),
              HasSubstr("Installer update v1.1.0 is verified and staged, but "
                        "this installer was not started by its launcher"));
  EXPECT_EQ(readFile(root_ / "staged/installer-service/v1.1.0/bin"), "new");
  EXPECT_EQ(client_->get("info").body["data"]["version"], "v1.0.0");
}

// A launcher given the service's root as its private folder makes it its
// owner's alone before the service starts (the service then lets the
// integrations pass through it); one that cannot make it starts nothing.
// Given a log file, the launcher's lines and the service's go there.
TEST_F(ServiceTest, TheLauncherMakesTheRootPrivateAndKeepsTheLog) {
  const fs::path blocked = temp_.path() / "blocked";
  writeFile(blocked, "");
  const fs::path refusedLog = temp_.path() / "refused" / "service.log";
  const EndedStart refused = startToEnd(
      blocked / "root", store_, temp_.path() / "refused.err", {}, {},
      std::vector<std::string>{"--private-dir", (blocked / "root").string(),
                               "--log-file", refusedLog.string()});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_FALSE(refused.becameReady);
  EXPECT_THAT(readFile(refusedLog),
              HasSubstr("installer-service-launcher: making the private "
                        "folder " +
                        (blocked / "root").string() + ": "));
  EXPECT_EQ(refused.log, "");

  const fs::path root = root_ / "fresh";
  service_ = std::make_unique<ServiceProcess>(
      root, store_, std::vector<std::string>{}, 0, fs::path{},
      std::vector<std::string>{"--private-dir", root.string(), "--log-file",
                               (root / "logs" / "service.log").string()});
  client_ = std::make_unique<ServiceClient>(service_->port());
  EXPECT_EQ(client_->get("info").status, 200);
  // The launcher's thread appends what the service wrote a moment later.
  const fs::path log = root / "logs" / "service.log";
  for (int i = 0; i < 100 && readFile(log).find(" listening on port ") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(readFile(log), HasSubstr(" listening on port "));
}

// A launcher told to wait for a file (the certificate an administrator has
// yet to put there) says so once and starts the service when it appears;
// stopped while it waits, it ends at once without starting it.
TEST_F(ServiceTest, TheLauncherWaitsForWhatTheServiceNeeds) {
  const fs::path needed = temp_.path() / "certs" / "cert.pem";
  const auto launcher = [&](const fs::path& log) {
    return std::vector<std::string>{"--wait-for", needed.string(), "--log-file",
                                    log.string()};
  };
  const std::string waiting = "installer-service-launcher: waiting for " +
                              needed.string() + " before starting ";

  const fs::path log = temp_.path() / "stopped.log";
  const EndedStart stopped = [&] {
    // Told to stop once it says that it waits.
    std::thread stopper([&] {
      for (int i = 0;
           i < 200 && readFile(log).find(waiting) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The launcher: the process whose command line names the log.
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
          continue;
        }
        const std::string command = readFile(entry.path() / "cmdline");
        if (command.starts_with(std::string(UPDATER_TEST_BINARY_DIR) +
                                "/installer-service-launcher") &&
            command.find(log.string()) != std::string::npos) {
          ::kill(std::stoi(name), SIGTERM);
        }
      }
    });
    EndedStart ended = startToEnd(root_, store_, temp_.path() / "stopped.err",
                                  {}, {}, launcher(log));
    stopper.join();
    return ended;
  }();
  EXPECT_EQ(stopped.exitStatus, 0);
  EXPECT_FALSE(stopped.becameReady);
  EXPECT_THAT(readFile(log), HasSubstr("stopped while waiting"));

  const fs::path served = temp_.path() / "served.log";
  std::thread provider([&] {
    for (int i = 0;
         i < 200 && readFile(served).find(waiting) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs::create_directories(needed.parent_path());
    writeFile(needed, "");
  });
  service_ = std::make_unique<ServiceProcess>(root_, store_,
                                              std::vector<std::string>{}, 0,
                                              fs::path{}, launcher(served));
  provider.join();
  client_ = std::make_unique<ServiceClient>(service_->port());
  EXPECT_EQ(client_->get("info").status, 200);
  const std::string written = readFile(served);
  EXPECT_EQ(written.find(waiting), written.rfind(waiting)) << written;
  EXPECT_THAT(written, HasSubstr("found what it waited for"));
}

TEST_F(ServiceTest, FilesItReadsCannotStopIt) {
  startService();
  installPay("v1.0.0");
  ASSERT_EQ(client_->act("start", "pay").status, 200);
  service_->signalAndWait(SIGKILL);
  for (const pid_t pid : processesIn(payDir("v1.0.0"))) ::kill(pid, SIGKILL);

  // Wrongly typed and out-of-range fields beside a good entry.
  auto state = nlohmann::json::parse(readFile(root_ / "state.json"));
  state["integrations"]["a"] = {{"version", "v1.0.0"}, {"running", "yes"}};
  state["integrations"]["b"] = {{"version", "v1.0.0"}, {"pid", "x"}};
  state["integrations"]["c"] = {{"version", "v1.0.0"}, {"binary", 5}};
  std::string text = state.dump();
  text.replace(text.find(R"("integrations":{)"), 16,
               R"("integrations":{"d":{"version":"v1.0.0","pid":1e30},)");
  writeFile(root_ / "state.json", text);
  startService();
  JsonReply info = client_->get("info");
  ASSERT_EQ(info.status, 200) << service_->log();
  ASSERT_EQ(info.body["data"]["integrations"].size(), 1u) << info.text;
  EXPECT_EQ(info.body["data"]["integrations"][0]["status"], "running")
      << service_->log();
  for (const char* refused :
       {"a: running is not a boolean", "b: pid is not an integer",
        "c: binary is not a string", "d: pid is not an integer"}) {
    EXPECT_THAT(service_->log(), HasSubstr(refused));
  }
  EXPECT_EQ(readFile(root_ / "state.json.rejected"), text);

  // A state that is not one at all: kept aside, the service serves.
  client_.reset();
  service_.reset();
  writeFile(root_ / "state.json",
            "{\"integrations\":" + std::string(100000, '['));
  startService();
  EXPECT_EQ(client_->get("info").status, 200);
  EXPECT_THAT(service_->log(), HasSubstr("is not a state file"));

  // A build whose default configuration nests 100,000 levels deep, in the
  // store and after installation.
  const std::string deep = R"({"binary":"run.sh","files":{"run.sh":")" +
                           service::sha256Hex(tickingScript("pay-9")) +
                           R"("},"config":{"a":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  writeFile(store_ / "pay/v1.9.0/manifest.json", deep);
  JsonReply download = client_->act("download", "pay", "v1.9.0");
  EXPECT_EQ(download.status, 500);
  EXPECT_THAT(download.body.value("message", ""),
              HasSubstr("nested too deeply"));
  installPay("v1.10.0");
  // The integration's own manifest.json is not what a start trusts: the
  // service's copy of the verified one is.
  writeFile(payDir("v1.10.0") / "manifest.json", deep);
  ASSERT_EQ(client_->act("start", "pay").status, 200);
  ASSERT_EQ(client_->act("stop", "pay").status, 200);
  writeFile(root_ / "verified/pay/v1.10.0/manifest.json", deep);
  const JsonReply start = client_->act("start", "pay");
  EXPECT_EQ(start.status, 500);
  EXPECT_THAT(start.body.value("message", ""), HasSubstr("nested too deeply"));
  EXPECT_EQ(client_->get("info").status, 200);
}

TEST_F(ServiceTest, LinksPlantedUnderTheRootAreNotFollowed) {
  startService();
  installPay("v1.0.0");
  const fs::path outside = temp_.path() / "outside.json";
  writeFile(outside, R"({"secret":"hunter2"})");
  fs::remove(payDir("v1.0.0") / "config.json");
  fs::create_symlink(outside, payDir("v1.0.0") / "config.json");
  const JsonReply config = client_->act("config/get", "pay");
  EXPECT_NE(config.status, 200);
  EXPECT_THAT(config.text, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_NE(client_->act("config/save", "pay", "", R"({"a":1})").status, 200);
  EXPECT_EQ(readFile(outside), R"({"secret":"hunter2"})");

  // A state that is not read whole is not kept through a planted link.
  client_.reset();
  service_.reset();
  writeFile(root_ / "state.json", "not a state");
  fs::create_symlink(outside, root_ / "state.json.rejected");
  startService();
  EXPECT_EQ(client_->get("info").status, 200);
  EXPECT_EQ(readFile(outside), R"({"secret":"hunter2"})");
}

TEST_F(ServiceTest, ListsCanonicalBuildsAndLogsTrueTexts) {
  for (const char* odd : {"1.4.0", "v1.5", "v01.4.0", "v2.0.0-rc1"}) {
    addBuild(store_, "pay", odd, {{"run.sh", tickingScript("odd")}});
  }
  startService();
  const JsonReply list = client_->act("list", "pay");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["data"]["builds"],
            (nlohmann::json{"v1.0.0", "v1.9.0", "v1.10.0"}));
  EXPECT_EQ(list.body["message"], "3 builds of pay");

  // A request refused before it is routed is logged without a duration.
  EXPECT_EQ(client_->get("info?" + std::string(10000, 'x')).status, 414);
  EXPECT_EQ(client_->get("info").status, 200);
  EXPECT_TRUE(eventually([&] {
    return service_->log().find("GET /api/v1/info 200 ") != std::string::npos;
  }));
  std::istringstream lines(service_->log());
  std::string line;
  bool refusedSeen = false;
  while (std::getline(lines, line)) {
    // The line of the refused request, not the one whose port holds "414".
    if (line.find(" 414") != std::string::npos &&
        line.find("listening on port") == std::string::npos) {
      refusedSeen = true;
      EXPECT_TRUE(line.ends_with(" 414")) << line;
    }
  }
  EXPECT_TRUE(refusedSeen) << service_->log();
}

TEST_F(ServiceTest, OnlyAllowedUsersAreServed) {
  startService();
  installPay("v1.0.0");
  ASSERT_EQ(
      client_->act("config/save", "pay", "", R"({"apiKey":"s3cret"})").status,
      200);
  // Another user of the machine gets no reply at all: its connection is
  // closed before the handshake, for reading and for changing.
  const std::string info = requestAs("nobody", service_->port(), "info");
  EXPECT_TRUE(info.starts_with("000")) << info;
  EXPECT_THAT(info, ::testing::Not(HasSubstr("s3cret")));
  const std::string removal =
      requestAs("nobody", service_->port(), "remove", R"({"entity":"pay"})");
  EXPECT_TRUE(removal.starts_with("000")) << removal;
  EXPECT_TRUE(fs::exists(payDir("v1.0.0")));
  EXPECT_THAT(service_->log(), HasSubstr("may not use the installer"));
  EXPECT_EQ(requestAs("root", service_->port(), "list", R"({"entity":"pay"})",
                      "Application/JSON; charset=utf-8")
                .substr(0, 4),
            "200 ");

  // Members of the allowed group are served, configuration included.
  startService({"--allow-group", "nogroup"});
  const std::string allowed = requestAs("nobody", service_->port(), "info");
  EXPECT_TRUE(allowed.starts_with("200 ")) << allowed;
  EXPECT_THAT(allowed, HasSubstr("s3cret"));
}

TEST_F(ServiceTest, RefusedRequestsEndTheirConnection) {
  startService();
  installPay("v1.0.0");
  ASSERT_EQ(client_->act("start", "pay").status, 200);
  const std::string port = std::to_string(service_->port());
  const std::string stop =
      "POST /api/v1/stop HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n"
      R"({"entity":"pay"})";
  // A head of a GET with `headers`, or of a POST of `body` as `type`.
  const auto get = [](const std::string& endpoint, const std::string& headers) {
    return "GET /api/v1/" + endpoint + " HTTP/1.1\r\n" + headers + "\r\n";
  };
  const auto post = [](const std::string& endpoint, const std::string& headers,
                       const std::string& type, std::size_t length) {
    return "POST /api/v1/" + endpoint + " HTTP/1.1\r\n" + headers +
           "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  std::string manyHeaders = "Host: localhost\r\n";
  for (int i = 0; i < 64; ++i)
    manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string what, head, body;
    int status;  // 0: the service sends no reply
  };
  const std::vector<Case> cases = {
      {"a text/plain body that is a request",
       post("list", "Host: localhost\r\n", "text/plain", stop.size()), stop,
       415},
      {"a broken request line", "GET /api/v1/info\r\n\r\n", stop, 400},
      {"an unknown endpoint", get("nothing", "Host: localhost\r\n"), stop, 404},
      {"an Origin on GET update",
       get("update", "Host: localhost\r\nOrigin: http://shop.example\r\n"),
       stop, 403},
      {"an Origin on a JSON POST",
       post("stop", "Host: localhost\r\nOrigin: null\r\n", "application/json",
            16) +
           R"({"entity":"pay"})",
       stop, 403},
      {"a page's fetch",
       get("info", "Host: localhost\r\nSec-Fetch-Site: same-site\r\n"), stop,
       403},
      {"a rebound host name",
       get("info", "Host: shop.example:" + port + "\r\n"), stop, 421},
      {"another port", get("info", "Host: localhost:1\r\n"), stop, 421},
      {"no Host", get("info", ""), stop, 421},
      {"65 headers", get("info", manyHeaders), stop, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = rawExchange(service_->port(), c.head, c.body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << reply;
    EXPECT_THAT(reply, HasSubstr("Connection: close"));
    // One reply only: what followed the refused request was not read.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
  }
  EXPECT_TRUE(processAlive(recordedPid("pay")));
  EXPECT_EQ(
      client_->get("info").body["data"]["integrations"][0].value("status", ""),
      "running");

  // What the updater and the tests' clients send is served: its names of
  // the service, with or without the port, and a fetch a person started.
  for (const std::string& host : {"localhost:" + port, std::string("LOCALHOST"),
                                  "127.0.0.1:" + port, std::string("[::1]")}) {
    SCOPED_TRACE(host);
    const std::string reply = rawExchange(
        service_->port(), get("info", "Host: " + host +
                                          "\r\nSec-Fetch-Site: none\r\n"
                                          "Connection: close\r\n"));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  }
}

// The TLS version a client limited to `version` (and, below TLS 1.3, to
// the suite `cipher`) agrees with the service on 127.0.0.1:`port`; empty
// when the handshake fails.
std::string handshake(int port, int version, const std::string& cipher) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
      SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // Level 0, so that the client offers even the suites it would refuse.
  SSL_CTX_set_security_level(context.get(), 0);
  SSL_CTX_set_min_proto_version(context.get(), version);
  SSL_CTX_set_max_proto_version(context.get(), version);
  if (version < TLS1_3_VERSION &&
      SSL_CTX_set_cipher_list(context.get(), cipher.c_str()) != 1) {
    return "the client lacks " + cipher;
  }
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
      BIO_new_ssl_connect(context.get()), &BIO_free_all);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  BIO_set_conn_hostname(bio.get(), address.c_str());
  if (BIO_do_handshake(bio.get()) != 1) return "";
  SSL* ssl = nullptr;
  BIO_get_ssl(bio.get(), &ssl);
  return SSL_get_version(ssl);
}

// TLS 1.2 is served only with ECDHE key exchange and authenticated
// encryption; TLS 1.3 as it comes, nothing older at all.
TEST_F(ServiceTest, TlsOffersOnlyForwardSecretAeadSuites) {
  startService();
  const int port = service_->port();
  struct Case {
    std::string cipher;
    bool served;
  };
  for (const Case& c : std::vector<Case>{
           {"ECDHE-RSA-AES128-GCM-SHA256", true},
           {"ECDHE-RSA-AES256-GCM-SHA384", true},
           {"ECDHE-RSA-CHACHA20-POLY1305", true},
           {"AES128-GCM-SHA256", false},  // static RSA key exchange
           {"AES256-SHA", false},
           {"DHE-RSA-AES128-GCM-SHA256", false},
           {"ECDHE-RSA-AES128-SHA", false},  // CBC with SHA-1
           {"ECDHE-RSA-AES256-SHA384", false},
           {"ECDHE-RSA-AES128-SHA256", false},
       }) {
    const std::string agreed = handshake(port, TLS1_2_VERSION, c.cipher);
    // A suite the client's OpenSSL no longer has cannot be offered; the
    // service serving it is then beyond this client's reach.
    if (!c.served && agreed == "the client lacks " + c.cipher) continue;
    EXPECT_EQ(agreed, c.served ? "TLSv1.2" : "") << c.cipher;
  }
  EXPECT_EQ(handshake(port, TLS1_3_VERSION, ""), "TLSv1.3");
  EXPECT_EQ(handshake(port, TLS1_1_VERSION, "ALL"), "");
}

// Method and path of a request reach the service log escaped: no control
// byte, C1 control, line separator or invalid UTF-8 passes raw.
TEST_F(ServiceTest, TheLogShowsHostileRequestsEscaped) {
  startService();
  const std::vector<std::string> heads = {
      "GE\x1b[2KT\r /api/v1/info HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /api/v1/\x08\x1b]0;x\x07"
      "info HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /x\xc2\x85y\xe2\x80\xa8z\xff HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "G\xc2\x9b"
      "ET /api/v1/info HTTP/1.1\r\nHost: localhost\r\n\r\n",
  };
  for (const std::string& head : heads) {
    EXPECT_FALSE(rawExchange(service_->port(), head).empty());
  }
  ASSERT_EQ(client_->get("info").status, 200);
  // A request is logged after its reply went out.
  const std::string escaped = "GET /x\\u0085y\\u2028z\\xff 404";
  EXPECT_TRUE(within(
      10, [&] { return service_->log().find(escaped) != std::string::npos; }));
  const std::string log = service_->log();
  EXPECT_THAT(log, HasSubstr(escaped));
  EXPECT_TRUE(isValidUtf8(log));
  for (std::string_view rest = log; !rest.empty();) {
    const auto sequence = decodeUtf8(rest);
    ASSERT_TRUE(sequence);
    const char32_t point = sequence->codePoint;
    EXPECT_FALSE((point < 0x20 && point != '\n') || point == 0x7f ||
                 (point >= 0x80 && point <= 0x9f) || point == 0x2028 ||
                 point == 0x2029)
        << "raw U+" << std::hex << static_cast<std::uint32_t>(point);
    rest.remove_prefix(sequence->length);
  }
}

TEST_F(ServiceTest, HeaderFloodsLeaveMemoryBounded) {
  startService();
  // Users the service does not serve, then one it does, stream 8 KiB
  // header lines from 16 connections each.
  const std::size_t refused = floodHeaders(service_->port(), 65534, 16, 8);
  const long afterRefused = peakMemoryKib(service_->pid());
  const std::size_t served = floodHeaders(service_->port(), 0, 16, 4);
  const long peak = peakMemoryKib(service_->pid());
  std::printf(
      "peak resident memory: %ld KiB after 8 s of refused floods "
      "(%zu bytes taken), %ld KiB after 4 s of allowed ones (%zu "
      "bytes sent)\n",
      afterRefused, refused, peak, served);
  EXPECT_EQ(refused, 0u);
  EXPECT_LT(peak, 64 * 1024);
  EXPECT_THAT(service_->log(), HasSubstr("its request head exceeds"));
  EXPECT_EQ(client_->get("info").status, 200);
}

// A flood of refused connections writes one line for its first one and one
// summary per period, not a line each.
TEST_F(ServiceTest, RefusedConnectionsAreSummarised) {
  startService({"--refusal-summary-ms", "3000"});
  floodHeaders(service_->port(), 65534, 16, 2);
  std::size_t summaryAt = std::string::npos;
  ASSERT_TRUE(eventually([&] {
    summaryAt = service_->log().find(" more connections in the last 3 s: ");
    return summaryAt != std::string::npos;
  })) << service_->log();
  const std::string log = service_->log();
  std::size_t lines = 0;
  for (auto at = log.find("closing a connection of uid 65534");
       at != std::string::npos;
       at = log.find("closing a connection of uid 65534", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  const std::size_t closed =
      std::stoul(log.substr(log.rfind(" closed ", summaryAt) + 8));
  std::printf(
      "refused connections in 2 s: %zu, logged in %zu line and one "
      "summary\n",
      closed + 1, lines);
  EXPECT_GT(closed, 10u);
  EXPECT_THAT(log.substr(summaryAt),
              HasSubstr("uid 65534: it may not use the installer (" +
                        std::to_string(closed) + ")"));
}

TEST_F(ServiceTest, SlowClientsNeitherStarveOthersNorStay) {
  startService({"--max-connections-per-peer", "64"});
  std::vector<std::unique_ptr<SlowConnection>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<SlowConnection>(service_->port()));
    ASSERT_TRUE(slow.back()->connected()) << i;
  }
  // Every slow connection has sent a line; each holds a worker now.
  for (auto& connection : slow) EXPECT_TRUE(connection->trickle());
  const auto began = std::chrono::steady_clock::now();
  ServiceClient fresh(service_->port());
  const JsonReply info = fresh.get("info");
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
          .count();
  EXPECT_EQ(info.status, 200);
  std::printf("info answered in %.1f ms beside 32 slow connections\n",
              took * 1000);
  for (auto& connection : slow) EXPECT_TRUE(connection->trickle());
  slow.clear();

  // A request that does not complete within the deadline is cut off, and a
  // user holding its share of connections gets no more.
  startService(
      {"--request-deadline-ms", "1000", "--max-connections-per-peer", "4"});
  std::vector<std::unique_ptr<SlowConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<SlowConnection>(service_->port()));
    ASSERT_TRUE(held.back()->connected());
  }
  SlowConnection extra(service_->port());
  EXPECT_TRUE(!extra.connected() || extra.closedByService(5));
  EXPECT_TRUE(held.front()->trickle());
  EXPECT_TRUE(held.front()->closedByService(10));
  EXPECT_TRUE(eventually([&] {
    return service_->log().find("no complete request within 1000 ms") !=
           std::string::npos;
  })) << service_->log();
  EXPECT_THAT(service_->log(), HasSubstr("holds 4 connections already"));
}

TEST_F(ServiceTest, EndedIntegrationsRestartWithBackoffAndOutputRotates) {
  addBuild(store_, "flaky", "v1.0.0",
           {{"run.sh", "#!/bin/sh\necho up\nexit 3\n"}});
  // Numbered lines in a burst, then quiet.
  addBuild(store_, "chatty", "v1.0.0",
           {{"run.sh",
             "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do echo \"line $i\"; "
             "i=$((i+1)); done\nexec sleep 1000\n"}});
  startService({"--restart-delay-ms", "100", "--log-max-bytes", "8192",
                "--log-keep", "3"});
  for (const char* name : {"flaky", "chatty"}) {
    ASSERT_EQ(client_->act("download", name, "v1.0.0").status, 200);
    ASSERT_EQ(client_->act("install", name, "v1.0.0").status, 200);
    ASSERT_EQ(client_->act("start", name).status, 200);
  }
  const auto restarts = [&] {
    const auto state =
        nlohmann::json::parse(readFile(root_ / "state.json"), nullptr, false);
    return state["integrations"]["flaky"].value("restarts", 0);
  };
  // Delays of 0.1, 0.2, 0.4 and 0.8 s.
  for (int i = 0; i < 100 && restarts() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(restarts(), 4);
  EXPECT_THAT(service_->log(), HasSubstr("flaky v1.0.0 ended on its own"));
  ASSERT_EQ(client_->act("stop", "flaky").status, 200);
  const int stoppedAt = restarts();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(restarts(), stoppedAt);
  EXPECT_EQ(client_->get("info").body["data"]["integrations"][1]["status"],
            "stopped");

  // Every line is in the output log or one of the three kept before it, in
  // order, none split.
  const fs::path logs = root_ / "integrations/chatty/v1.0.0/logs";
  EXPECT_TRUE(eventually([&] {
    return readFile(logs / "output.log").find("line 2999\n") !=
           std::string::npos;
  }));
  std::string kept;
  for (const char* name :
       {"output.log.3", "output.log.2", "output.log.1", "output.log"}) {
    const std::string part = readFile(logs / name);
    ASSERT_FALSE(part.empty()) << name;
    EXPECT_EQ(part.back(), '\n');
    EXPECT_TRUE(part.starts_with("line ")) << name;
    kept += part;
  }
  EXPECT_FALSE(fs::exists(logs / "output.log.4"));
  std::istringstream lines(kept);
  std::string line;
  int expected = -1;
  while (std::getline(lines, line)) {
    const int number = std::stoi(line.substr(5));
    if (expected >= 0) {
      EXPECT_EQ(number, expected) << "a line is missing";
    }
    expected = number + 1;
  }
  EXPECT_EQ(expected, 3000);
}

// A second service cannot take the port of one that runs: it fails to
// start instead of sharing the connections.
TEST_F(ServiceTest, APortInUseIsNotShared) {
  startService();
  EXPECT_THROW(ServiceProcess(temp_.path() / "second", store_,
                              std::vector<std::string>{"--listen", "127.0.0.1"},
                              service_->port()),
               std::runtime_error);
  EXPECT_EQ(client_->get("info").status, 200);
}

// A new build that answers --version but exits on the real start
// arguments (as after a renamed option) is rolled back by the launcher: the
// old program serves again with its integrations, and the build is not
// applied again until a newer one is staged.
TEST_F(ServiceTest, ABuildThatDoesNotComeUpIsRolledBackAndNotAppliedAgain) {
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "installer-service";
  fs::copy_file(fs::path(UPDATER_TEST_BINARY_DIR) / "installer-service",
                program);
  const auto addFailingBuild = [&](const std::string& version) {
    addBuild(
        store_, "installer-service", version,
        {{"installer-service",
          "#!/bin/sh\n[ \"$1\" = --version ] && "
          "echo 'installer-service " +
              version + "' && exit 0\necho 'unknown option' >&2\nexit 2\n"}});
  };
  addFailingBuild("v1.1.0");
  service_ = std::make_unique<ServiceProcess>(
      root_, store_, std::vector<std::string>{}, 0, program,
      std::vector<std::string>{"--staged",
                               (root_ / "staged/installer-service").string()});
  client_ = std::make_unique<ServiceClient>(service_->port());
  installPay("v1.0.0");
  ASSERT_EQ(client_->act("start", "pay", "v1.0.0").status, 200);

  for (const std::string& version :
       std::vector<std::string>{"v1.1.0", "v1.2.0"}) {
    if (version == "v1.2.0") addFailingBuild(version);
    service_->forgetReady();
    const JsonReply update = client_->get("update");
    ASSERT_EQ(update.status, 200) << update.text;
    client_.reset();
    client_ = std::make_unique<ServiceClient>(service_->waitReady());
    EXPECT_THAT(service_->log(),
                HasSubstr("the update to installer-service " + version +
                          " did not come up; going back"));
    const JsonReply info = client_->get("info");
    EXPECT_EQ(info.body["data"]["version"], "v1.0.0");
    EXPECT_EQ(info.body["data"]["integrations"][0]["status"], "running");
    EXPECT_EQ(runProgram(program, {"--version"}, temp_.path()).out,
              "installer-service v1.0.0\n");
    EXPECT_FALSE(fs::exists(bin / "update.json"));
    EXPECT_EQ(nlohmann::json::parse(readFile(bin / "failed.json"))["version"],
              version);

    const JsonReply again = client_->get("update");
    EXPECT_EQ(again.status, 409) << again.text;
    EXPECT_THAT(again.body.value("message", ""),
                HasSubstr(version + " did not come up before"));
  }
}

// A service built with a signing key downloads only builds whose manifest
// that key signed, and refuses to stage an unsigned build of itself.
TEST_F(ServiceTest, ASigningServiceRefusesBuildsNotSignedByItsKey) {
  const SigningKey stranger;
  addBuild(store_, "pay", "v2.0.0", {{"run.sh", tickingScript("pay-2")}});
  testSigningKey().signBuild(store_ / "pay/v1.0.0");
  testSigningKey().signBuild(store_ / "pay/v1.10.0");
  writeFile(store_ / "pay/v1.10.0/manifest.json",
            readFile(store_ / "pay/v1.10.0/manifest.json") + "\n");
  stranger.signBuild(store_ / "pay/v2.0.0");
  // Signed builds copied into folders of another name or version.
  for (const char* copy : {"other/v1.0.0", "pay/v1.5.0"}) {
    fs::create_directories(store_ / copy);
    fs::copy(
        store_ / "pay/v1.0.0", store_ / copy,
        fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  addBuild(store_, "installer-service", "v1.1.0", {{"bin", "new"}});
  service_ = std::make_unique<ServiceProcess>(
      root_, store_, std::vector<std::string>{}, 0,
      fs::path(UPDATER_TEST_BINARY_DIR) / "installer-service-signed");
  client_ = std::make_unique<ServiceClient>(service_->port());
  struct Case {
    std::string version;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"v1.0.0", 200, "downloaded and verified"},
           {"v1.9.0", 500, "is refused: the build is not signed"},
           {"v1.10.0", 500, "is refused: the manifest's signature does not"},
           {"v2.0.0", 500, "is refused: the manifest's signature does not"},
           {"v1.5.0", 500,
            "is refused: the manifest is of pay v1.0.0, not of "
            "pay v1.5.0"},
           {"other/v1.0.0", 500,
            "is refused: the manifest is of pay v1.0.0, "
            "not of other v1.0.0"},
       }) {
    const auto slash = c.version.find('/');
    const std::string name =
        slash == std::string::npos ? "pay" : c.version.substr(0, slash);
    const std::string version =
        slash == std::string::npos ? c.version : c.version.substr(slash + 1);
    const JsonReply reply = client_->act("download", name, version);
    EXPECT_EQ(reply.status, c.status) << c.version << reply.text;
    EXPECT_THAT(reply.body.value("message", ""), HasSubstr(c.message))
        << c.version;
    EXPECT_EQ(fs::exists(root_ / "cache" / name / version), c.status == 200)
        << c.version;
  }
  const JsonReply update = client_->get("update");
  EXPECT_EQ(update.status, 500);
  EXPECT_THAT(update.body.value("message", ""),
              HasSubstr("Installer update v1.1.0 is refused: the build is "
                        "not signed"));
  EXPECT_FALSE(fs::exists(root_ / "staged/installer-service/v1.1.0"));
}

}  // namespace
}  // namespace vorlo::test
