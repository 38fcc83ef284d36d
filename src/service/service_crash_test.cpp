// A service killed at random moments while it stores configurations,
// installs and removes leaves each configuration whole (the old one or a new
// one, never a torn file), a state that matches the directories, no
// half-installed version and no orphan process.
//
// The number of rounds of each kind is SERVICE_CRASH_ROUNDS (20 unless set).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "service/store/manifest.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::service::sha256OfFile;

int rounds() {
  const char* set = std::getenv("SERVICE_CRASH_ROUNDS");
  const int value = set != nullptr ? std::atoi(set) : 0;
  return value > 0 ? value : 20;
}

TEST(ServiceCrashTest, ConfigurationIsOldOrNewAfterSigkill) {
  ScopedTempDir temp;
  const fs::path store = temp.path() / "store";
  const fs::path root = temp.path() / "root";
  addBuild(store, "pay", "v1.0.0", {{"run.sh", "#!/bin/sh\n"}});
  const fs::path configFile = root / "integrations/pay/v1.0.0/config.json";

  std::set<std::string> written = {"{}"};
  {
    ServiceProcess service(root, store);
    ServiceClient client(service.port());
    ASSERT_EQ(client.act("download", "pay", "v1.0.0").status, 200);
    ASSERT_EQ(client.act("install", "pay", "v1.0.0").status, 200);
  }

  std::mt19937 random(20261214);
  const int kRounds = rounds();
  int savesBeforeKill = 0;
  int killedMidWrite = 0;  // rounds that left a half-written temporary file
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = std::make_unique<ServiceProcess>(root, store);
    // The previous round's files are whole after the restart too.
    const std::string afterRestart = readFile(configFile);
    EXPECT_TRUE(written.contains(afterRestart)) << afterRestart.size();

    std::atomic<bool> stop{false};
    std::atomic<int> roundSaves{0};
    std::atomic<bool> writerDone{false};
    std::vector<std::string> sent;
    std::thread writer([&] {
      ServiceClient client(service->port());
      for (int i = 0; i < 200 && !stop; ++i) {
        // Large configurations, so that a kill often lands mid-write.
        const std::string config =
            R"({"round":)" + std::to_string(round) + R"(,"i":)" +
            std::to_string(i) + R"(,"pad":")" +
            std::string(std::size_t{512} * 1024 + static_cast<std::size_t>(i),
                        static_cast<char>('a' + i % 26)) +
            "\"}";
        sent.push_back(config);
        const JsonReply reply = client.act("config/save", "pay", "", config);
        if (reply.status != 200) break;
        ++roundSaves;
      }
      writerDone = true;
    });
    // The kill comes at a random moment after the first save of the round
    // has gone through, while more are on their way.
    for (int i = 0; i < 1000 && roundSaves == 0 && !writerDone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, 200)(random)));
    service->signalAndWait(SIGKILL);
    stop = true;
    writer.join();
    savesBeforeKill += roundSaves;
    written.insert(sent.begin(), sent.end());

    for (const auto& entry : fs::directory_iterator(configFile.parent_path())) {
      if (entry.path().filename().string().ends_with(".tmp")) {
        ++killedMidWrite;
        break;
      }
    }
    const std::string onDisk = readFile(configFile);
    EXPECT_TRUE(written.contains(onDisk))
        << "torn configuration of " << onDisk.size() << " bytes";
  }
  EXPECT_GE(savesBeforeKill, kRounds);
  std::printf("%d of %d kills landed in the middle of a write\n",
              killedMidWrite, kRounds);

  // The last start clears what the kills left half-written.
  ServiceProcess service(root, store);
  ServiceClient client(service.port());
  const JsonReply got = client.act("config/get", "pay");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["data"]["config"], readFile(configFile));
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"))
        << entry.path();
  }
}

TEST(ServiceCrashTest, InstallAndRemoveLeaveNoHalfVersionOrOrphan) {
  ScopedTempDir temp;
  const fs::path store = temp.path() / "store";
  const fs::path root = temp.path() / "root";
  // Large enough that a kill often lands inside a copy.
  const std::string data(std::size_t{8} * 1024 * 1024, 'd');
  for (const char* version : {"v1.0.0", "v2.0.0"}) {
    addBuild(store, "pay", version,
             {{"run.sh", tickingScript(std::string("pay-") + version)},
              {"data.bin", data}});
  }
  const fs::path versions = root / "integrations/pay";
  std::mt19937 random(20261215);
  const int kRounds = rounds();
  int duringInstall = 0;
  int duringRemove = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = std::make_unique<ServiceProcess>(root, store);
    {
      // What the previous kill left, as the restarted service sees it.
      ServiceClient client(service->port());
      const JsonReply info = client.get("info");
      ASSERT_EQ(info.status, 200);
      std::set<std::string> listed;
      for (const auto& entry :
           info.body["data"].value("integrations", nlohmann::json::array())) {
        const std::string version = entry["version"];
        listed.insert(version);
        const fs::path directory = versions / version;
        auto manifest = service::loadManifest(directory);
        ASSERT_TRUE(manifest) << version;
        EXPECT_TRUE(service::verifyTree(directory, *manifest)) << version;
        EXPECT_TRUE(fs::exists(directory / "config.json")) << version;
      }
      std::set<std::string> onDisk;
      std::error_code ec;
      for (fs::directory_iterator it(versions, ec), end; !ec && it != end;
           it.increment(ec)) {
        onDisk.insert(it->path().filename().string());
      }
      EXPECT_EQ(onDisk, listed);
      // Only the recorded process group runs.
      const auto state =
          nlohmann::json::parse(readFile(root / "state.json"), nullptr, false);
      const pid_t recorded =
          state.is_object() && state["integrations"].contains("pay")
              ? state["integrations"]["pay"].value("pid", 0)
              : 0;
      for (const pid_t pid : processesIn(versions)) {
        const pid_t group = ::getpgid(pid);
        // A tick's sleep may end between the listing and this look.
        if (group < 0 && errno == ESRCH) continue;
        EXPECT_EQ(group, recorded) << pid;
      }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> current{0};  // 1 install, 2 remove
    std::atomic<int> done{0};
    std::thread worker([&] {
      ServiceClient client(service->port());
      // From whatever the last kill left: nothing, or one version.
      const JsonReply info = client.get("info");
      std::string installed;
      if (info.status == 200 && info.body["data"].contains("integrations")) {
        installed = info.body["data"]["integrations"][0]["version"];
      }
      for (int i = 0; i < 50 && !stop; ++i) {
        if (!installed.empty()) {
          client.act("stop", "pay");
          current = 2;
          if (client.act("remove", "pay").status != 200) break;
          installed.clear();
        } else {
          const std::string version = i % 2 == 0 ? "v1.0.0" : "v2.0.0";
          if (client.act("download", "pay", version).status != 200) break;
          current = 1;
          if (client.act("install", "pay", version).status != 200) break;
          installed = version;
          current = 0;
          client.act("start", "pay");
        }
        current = 0;
        ++done;
      }
    });
    for (int i = 0; i < 1000 && done == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, 300)(random)));
    const int during = current;
    service->signalAndWait(SIGKILL);
    stop = true;
    worker.join();
    duringInstall += during == 1;
    duringRemove += during == 2;
    // The integration's processes outlive the service; the next start
    // ends them.
  }
  std::printf("%d rounds: %d kills during install, %d during remove\n", kRounds,
              duringInstall, duringRemove);

  ServiceProcess service(root, store);
  ServiceClient client(service.port());
  EXPECT_EQ(client.get("info").status, 200);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".partial-"))
        << entry.path();
  }
  EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
  EXPECT_TRUE(processesIn(root).empty());
}

// The living children of the process `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" +
                     std::to_string(pid) + "/children");
  for (pid_t child = 0; list >> child;) {
    if (processAlive(child)) children.push_back(child);
  }
  return children;
}

// The living processes whose command line holds `part` and `also`.
std::vector<pid_t> processesRunning(const std::string& part,
                                    const std::string& also = "") {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = readFile(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (line.find(part) != std::string::npos &&
        line.find(also) != std::string::npos && pid != ::getpid() &&
        processAlive(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

// The service's own update through its launcher: the program v1.0.0 in a
// directory of its own, v1.1.0 in the store. The v1.1.0 program is a script
// that takes its time to answer --version (so that a kill can land there)
// and otherwise runs `body` (by default the real service reporting v1.1.0).
class SelfUpdateCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(fs::path(UPDATER_TEST_BINARY_DIR) / "installer-service",
                  program_);
    addBuild(store_, "pay", "v1.0.0", {{"run.sh", tickingScript("pay")}});
  }

  // Writes `path` anew as a program that reports `version` and otherwise
  // runs the newer service, replacing it by a rename as a package manager
  // does.
  static void placeProgram(const fs::path& path, const std::string& version) {
    const fs::path next = path.string() + ".new";
    writeFile(next,
              "#!/bin/sh\nif [ \"$1\" = --version ]; then echo "
              "'installer-service " +
                  version + "'; exit 0; fi\nexec " + UPDATER_TEST_BINARY_DIR +
                  "/installer-service-next \"$@\"\n");
    fs::permissions(next, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    fs::rename(next, path);
  }

  // Puts `version` into the store, its program running `body` (the newer
  // service when empty) and answering --version after `versionDelay`.
  void addServiceBuild(const std::string& version, const std::string& body = "",
                       const std::string& reported = "v1.1.0") {
    const std::string next =
        std::string(UPDATER_TEST_BINARY_DIR) + "/installer-service-next";
    addBuild(store_, "installer-service", version,
             {{"installer-service",
               "#!/bin/sh\nif [ \"$1\" = --version ]; then sleep 0.3; "
               "echo 'installer-service " +
                   reported + "'; exit 0; fi\n" +
                   (body.empty() ? "exec " + next + " \"$@\"\n" : body)}});
  }

  void startLauncher() {
    std::vector<std::string> options = {
        "--staged", (root_ / "staged/installer-service").string(),
        "--settle-ms", std::to_string(settleMs_)};
    if (!packaged_.empty()) {
      options.insert(options.end(), {"--packaged", packaged_.string()});
    }
    service_ = std::make_unique<ServiceProcess>(
        root_, store_, std::vector<std::string>{}, 0, program_, options);
    client_ = std::make_unique<ServiceClient>(service_->port());
  }

  // Stops the launcher as systemd does and starts it again.
  void restartLauncher() {
    client_.reset();
    service_->signalAndWait(SIGTERM);
    service_.reset();
    startLauncher();
  }

  // Asks for the update; the reply comes before the service hands over.
  JsonReply askForUpdate() {
    service_->forgetReady();
    JsonReply reply = client_->get("update");
    client_.reset();
    return reply;
  }

  std::string servedVersion() {
    client_ = std::make_unique<ServiceClient>(service_->port());
    const JsonReply info = client_->get("info");
    if (info.status != 200) return "no answer: " + info.text;
    return info.body["data"].value("version", "");
  }

  bool marked() const { return fs::exists(bin_ / "update.json"); }
  bool recordedFailed() const { return fs::exists(bin_ / "failed.json"); }
  std::string log() const { return service_ ? service_->log() : ""; }

  ScopedTempDir temp_;
  fs::path bin_ = temp_.path() / "bin";
  fs::path program_ = bin_ / "installer-service";
  fs::path root_ = temp_.path() / "root";
  fs::path store_ = temp_.path() / "store";
  int settleMs_ = 1500;
  // The program a package installed, when the launcher is told of one.
  fs::path packaged_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ServiceClient> client_;
};

// The launcher or the service killed at each moment of an update: the
// previous program serves after the restart, nothing records the build as
// failed, and asked again the update is applied and kept.
TEST_F(SelfUpdateCrashTest, AKillAtAnyMomentIsNoFailureOfTheBuild) {
  addServiceBuild("v1.1.0");
  struct Moment {
    std::string what;
    bool launcher;  // the launcher is killed, else the service's program
    // Waits for the moment; returns the process to kill, 0 when missed.
    std::function<pid_t()> reach;
  };
  const auto newProgram = [&]() -> pid_t {
    const auto children = childrenOf(service_->pid());
    return children.empty() ? 0 : children.front();
  };
  const std::vector<Moment> moments = {
      {"launcher, copying in", true,
       [&]() {
         return within(10, [&] { return fs::exists(bin_ / ".incoming"); })
                    ? service_->pid()
                    : 0;
       }},
      {"launcher, asking the version", true,
       [&]() {
         return within(10,
                       [&] {
                         return !processesRunning(bin_.string() +
                                                  "/.incoming/"
                                                  "installer-service --version")
                                     .empty();
                       })
                    ? service_->pid()
                    : 0;
       }},
      {"launcher, marker written", true,
       [&]() {
         return within(10, [&] { return marked(); }) ? service_->pid() : 0;
       }},
      {"launcher, new program settling", true,
       [&]() {
         return within(10,
                       [&] {
                         return marked() && newProgram() != 0 &&
                                fs::exists(root_.parent_path() / "root.ready");
                       })
                    ? service_->pid()
                    : 0;
       }},
      {"service, asked its version", false,
       [&]() -> pid_t {
         pid_t found = 0;
         within(10, [&] {
           const auto asked = processesRunning(
               bin_.string() + "/.incoming/installer-service --version");
           found = asked.empty() ? 0 : asked.front();
           return found != 0;
         });
         return found;
       }},
      {"service, starting", false,
       [&]() -> pid_t {
         pid_t found = 0;
         within(10, [&] {
           found = marked() ? newProgram() : 0;
           return found != 0;
         });
         return found;
       }},
      {"service, settling", false,
       [&]() -> pid_t {
         if (!within(10, [&] {
               return marked() &&
                      fs::exists(root_.parent_path() / "root.ready");
             })) {
           return 0;
         }
         // Well after "ready", well before the settling time ends.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return newProgram();
       }},
  };
  startLauncher();
  ASSERT_EQ(client_->act("download", "pay", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("install", "pay", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("start", "pay", "v1.0.0").status, 200);
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    ASSERT_EQ(askForUpdate().status, 200);
    const pid_t victim = m.reach();
    ASSERT_NE(victim, 0) << log();
    const auto children = childrenOf(service_->pid());
    if (m.launcher) {
      service_->signalAndWait(SIGKILL);
      // What the launcher ran does not outlive it.
      for (const pid_t child : children) {
        EXPECT_TRUE(within(5, [&] { return !processAlive(child); })) << child;
      }
      service_.reset();
      startLauncher();
    } else {
      service_->forgetReady();
      ::kill(victim, SIGKILL);
      service_->waitReady();
    }
    EXPECT_EQ(servedVersion(), "v1.0.0") << log();
    EXPECT_FALSE(marked());
    EXPECT_FALSE(recordedFailed()) << log();
    EXPECT_FALSE(fs::exists(bin_ / "refused.json")) << log();
  }
  // Asked again, the update is applied and kept.
  ASSERT_EQ(askForUpdate().status, 200);
  service_->waitReady();
  EXPECT_EQ(servedVersion(), "v1.1.0") << log();
  // Kept once it has run its settling time.
  EXPECT_TRUE(within(10, [&] {
    return !marked() && log().find("installer-service updated to v1.1.0") !=
                            std::string::npos;
  }));
  EXPECT_FALSE(recordedFailed());
  EXPECT_TRUE(within(10, [&] {
    const auto info = client_->get("info");
    return info.body["data"]["integrations"][0].value("status", "") ==
           "running";
  }));
}

// The service killed at several moments of "install" (the copy from the
// verified download), "start" (the check of the installed files against the
// service's own copy of the verified manifest) and "remove" (the sweep of
// what the integration's user left), then restarted through its launcher:
// the integration is whole, installed or not, and a retry of the action
// succeeds.
// The same service through its launcher, for its integration actions.
class ActionCrashTest : public SelfUpdateCrashTest {};

TEST_F(ActionCrashTest, AKillDuringAnActionLeavesItWholeAndTheRetryWorks) {
  // Large enough that the copy and the check take a while.
  addBuild(store_, "pay", "v1.0.0",
           {{"run.sh", tickingScript("pay")},
            {"data.bin", std::string(std::size_t{16} << 20, 'd')}});
  const fs::path directory = root_ / "integrations/pay/v1.0.0";
  startLauncher();
  ASSERT_EQ(client_->act("download", "pay", "v1.0.0").status, 200);
  const auto info = [&] {
    const JsonReply reply = client_->get("info");
    const auto& list =
        reply.body["data"].value("integrations", nlohmann::json::array());
    return list.empty() ? std::string("absent")
                        : list[0].value("status", std::string("?"));
  };
  // Brings pay to `wanted` ("absent", "stopped" or "running").
  const auto bring = [&](const std::string& wanted) {
    std::string now = info();
    if (now == "running" && wanted != "running") {
      ASSERT_EQ(client_->act("stop", "pay").status, 200);
      now = "stopped";
    }
    if (now == "stopped" && wanted == "absent") {
      ASSERT_EQ(client_->act("remove", "pay").status, 200);
    }
    if (now == "absent" && wanted != "absent") {
      ASSERT_EQ(client_->act("install", "pay", "v1.0.0").status, 200);
    }
    ASSERT_EQ(info(), wanted == "running" ? "stopped" : wanted);
  };
  struct Case {
    std::string action;
    std::string before;
    std::string after;
    std::vector<int> retryAnswers;  // what the retry may answer
  };
  const std::vector<Case> cases = {
      {"install", "absent", "stopped", {200, 409}},
      {"start", "stopped", "running", {200}},
      {"remove", "stopped", "absent", {200, 404}},
  };
  int cutShort = 0;  // kills after which the action had not taken effect
  for (const Case& c : cases) {
    // How long the action takes here, to place the kills in it.
    bring(c.before);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(client_->act(c.action, "pay", "v1.0.0").status, 200);
    const auto took = std::chrono::steady_clock::now() - began;
    for (const int percent : {0, 10, 30, 60, 90}) {
      SCOPED_TRACE(c.action + " killed at " + std::to_string(percent) + "%");
      bring(c.before);
      const auto children = childrenOf(service_->pid());
      ASSERT_EQ(children.size(), 1u);
      std::thread request([&, port = service_->port()] {
        ServiceClient(port).act(c.action, "pay", "v1.0.0");
      });
      std::this_thread::sleep_for(took * percent / 100);
      ::kill(children.front(), SIGKILL);
      request.join();
      client_.reset();
      service_.reset();
      startLauncher();
      // Whole, whichever side of the kill it is on.
      const std::string now = info();
      cutShort += now == c.before;
      if (now != "absent") {
        auto manifest = service::loadManifest(directory);
        ASSERT_TRUE(manifest);
        EXPECT_TRUE(service::verifyTree(directory, *manifest));
      } else {
        EXPECT_FALSE(fs::exists(directory));
      }
      const JsonReply retry = client_->act(c.action, "pay", "v1.0.0");
      EXPECT_THAT(c.retryAnswers, ::testing::Contains(retry.status))
          << retry.text << log();
      EXPECT_TRUE(within(5, [&] { return info() == c.after; })) << log();
    }
  }
  std::printf("%d of 15 kills came before the action took effect\n", cutShort);
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".partial-"))
        << entry.path();
  }
}

// The program the launcher runs ends with it, and a restarted launcher
// serves the same root alone.
// The launcher killed while its service stages the update (a program large
// enough that the stage takes a while): the next start leaves no half stage
// behind, and asked again the update is applied.
TEST_F(SelfUpdateCrashTest, AKillWhileStagingLeavesNoHalfStage) {
  const std::string next =
      std::string(UPDATER_TEST_BINARY_DIR) + "/installer-service-next";
  std::string pad;
  for (int i = 0; i < 1 << 19; ++i) pad += "# " + std::string(94, 'x') + "\n";
  addServiceBuild("v1.1.0", "exec " + next + " \"$@\"\n" + pad);
  const fs::path staged = root_ / "staged/installer-service";
  const auto halfStages = [&] {
    int found = 0;
    std::error_code ec;
    for (fs::directory_iterator it(staged, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".partial-")) ++found;
    }
    return found;
  };
  startLauncher();
  std::thread ask(
      [port = service_->port()] { ServiceClient(port).get("update"); });
  const bool caught = within(20, [&] { return halfStages() > 0; });
  service_->signalAndWait(SIGKILL);
  ask.join();
  ASSERT_TRUE(caught) << log();
  service_.reset();
  client_.reset();

  startLauncher();
  EXPECT_EQ(halfStages(), 0);
  EXPECT_EQ(servedVersion(), "v1.0.0") << log();
  ASSERT_EQ(askForUpdate().status, 200);
  service_->waitReady();
  EXPECT_EQ(servedVersion(), "v1.1.0") << log();
  EXPECT_EQ(halfStages(), 0);
}

TEST_F(SelfUpdateCrashTest, TheServiceEndsWithItsLauncher) {
  startLauncher();
  const auto children = childrenOf(service_->pid());
  ASSERT_EQ(children.size(), 1u);
  service_->signalAndWait(SIGKILL);
  EXPECT_TRUE(within(5, [&] { return !processAlive(children.front()); }));
  service_.reset();
  startLauncher();
  EXPECT_EQ(servedVersion(), "v1.0.0");
  EXPECT_TRUE(processesRunning("--root " + root_.string() + " ", "--notify-fd")
                  .size() == 1u);
}

// The process id that state.json records for `name`; 0 when none.
pid_t recordedPid(const fs::path& root, const std::string& name) {
  const auto state =
      nlohmann::json::parse(readFile(root / "state.json"), nullptr, false);
  return state.is_object() && state["integrations"].contains(name)
             ? state["integrations"][name].value("pid", 0)
             : 0;
}

// A packaged installation: the launcher runs its own copy of the packaged
// program, takes the service's update into that copy, keeps it when the
// package is older and takes the package's program when that is newer; the
// package's file is never written.
TEST_F(SelfUpdateCrashTest, APackagedInstallationRunsTheNewerProgram) {
  packaged_ = temp_.path() / "usr/installer-service";
  fs::create_directories(packaged_.parent_path());
  fs::rename(program_, packaged_);
  const auto digestOf = [](const fs::path& path) {
    return sha256OfFile(path).value_or("unreadable");
  };
  const std::string packagedDigest = digestOf(packaged_);
  addServiceBuild("v1.1.0");

  startLauncher();
  EXPECT_EQ(servedVersion(), "v1.0.0");
  EXPECT_EQ(digestOf(program_), packagedDigest);
  ASSERT_EQ(askForUpdate().status, 200);
  service_->waitReady();
  EXPECT_TRUE(within(10, [&] {
    return !marked() && log().find("installer-service updated to v1.1.0") !=
                            std::string::npos;
  })) << log();
  EXPECT_EQ(digestOf(packaged_), packagedDigest);

  // The package is older than the update: the update serves on.
  restartLauncher();
  EXPECT_EQ(servedVersion(), "v1.1.0") << log();
  // Only the first start took the packaged program in.
  const std::string logged = log();
  const auto taken = logged.find("taking the packaged");
  EXPECT_NE(taken, std::string::npos);
  EXPECT_EQ(logged.find("taking the packaged", taken + 1), std::string::npos)
      << logged;
  EXPECT_EQ(digestOf(packaged_), packagedDigest);

  // An upgrade of the package to v1.2.0: its program comes in.
  placeProgram(packaged_, "v1.2.0");
  const std::string upgraded = readFile(packaged_);
  restartLauncher();
  EXPECT_THAT(log(), HasSubstr("taking the packaged installer-service v1.2.0 "
                               "in place of v1.1.0"));
  EXPECT_TRUE(readFile(program_) == upgraded);
  EXPECT_EQ(readFile(packaged_), upgraded);
  EXPECT_FALSE(recordedFailed());
}

// A stop at any moment of a packaged launcher's start (while it compares the
// packaged program with its own, among others) ends the launcher and its
// service, rather than being lost while the service comes up and serves.
TEST_F(SelfUpdateCrashTest, AStopAtAnyMomentOfTheStartEndsIt) {
  packaged_ = temp_.path() / "usr/installer-service";
  fs::create_directories(packaged_.parent_path());
  fs::rename(program_, packaged_);
  const std::vector<std::string> options = {
      "--staged", (root_ / "staged/installer-service").string(), "--packaged",
      packaged_.string()};
  for (const int delayMs :
       {0, 1, 2, 3, 4, 6, 8, 10, 13, 17, 22, 30, 45, 70, 100, 150, 250}) {
    SCOPED_TRACE(delayMs);
    const EndedStart ended = stopAfterStart(
        root_, store_, temp_.path() / "stopped.log",
        std::chrono::milliseconds(delayMs), {}, program_, options, 10);
    EXPECT_TRUE(ended.inTime) << ended.log;
    EXPECT_TRUE(within(5, [&] {
      return processesRunning("--root " + root_.string() + " ").empty();
    }));
  }
}

// A launcher killed while a swapped-in program settles, and a newer program
// put in its place before the launcher starts again (a package upgrade in
// between): the rollback keeps the newer program, which serves.
TEST_F(SelfUpdateCrashTest, ARollBackKeepsAProgramPutInPlaceSince) {
  settleMs_ = 60000;
  addServiceBuild("v1.1.0");
  startLauncher();
  ASSERT_EQ(askForUpdate().status, 200);
  ASSERT_TRUE(within(10, [&] {
    return marked() && fs::exists(root_.parent_path() / "root.ready");
  })) << log();
  service_->signalAndWait(SIGKILL);
  service_.reset();
  placeProgram(program_, "v1.2.0");
  const std::string upgraded = readFile(program_);
  startLauncher();
  EXPECT_THAT(log(), HasSubstr("is no longer the program the update swapped "
                               "in; it is kept"));
  EXPECT_TRUE(readFile(program_) == upgraded);
  EXPECT_FALSE(marked());
  EXPECT_FALSE(recordedFailed());
  // installer-service-next serves for the placed program.
  EXPECT_EQ(servedVersion(), "v1.1.0") << log();
}

// One service per root: a second service, a second launcher of the same
// program and a launcher of another copy of it, all started on the root a
// launcher's service serves, wait a little, end with the reason and status
// 75 and change nothing; the first serves on with its integration.
TEST_F(SelfUpdateCrashTest, ASecondServiceOfTheRootEndsAndTheFirstServesOn) {
  startLauncher();
  ASSERT_EQ(client_->act("download", "pay", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("install", "pay", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("start", "pay", "v1.0.0").status, 200);
  const pid_t pay = recordedPid(root_, "pay");
  ASSERT_TRUE(processAlive(pay));
  const std::string state = readFile(root_ / "state.json");
  const std::vector<pid_t> firstService = childrenOf(service_->pid());
  ASSERT_EQ(firstService.size(), 1u);
  const std::string servicePid =
      " (pid " + std::to_string(firstService.front()) + ")";
  const std::string launcherPid =
      " (pid " + std::to_string(service_->pid()) + ")";
  const fs::path otherProgram = temp_.path() / "other/installer-service";
  fs::create_directories(otherProgram.parent_path());
  fs::copy_file(program_, otherProgram);

  struct Case {
    std::string what;
    fs::path program;
    bool launched;
    std::vector<std::string> says;
  };
  const std::string root = root_.string();
  const std::vector<Case> cases = {
      {"service",
       program_,
       false,
       {"waiting for the installer service that serves " + root + servicePid +
            " to end",
        "another installer service serves " + root + servicePid +
            "; this one does not start"}},
      {"launcher of the same program",
       program_,
       true,
       {"waiting for the launcher that runs " + program_.string() +
            launcherPid + " to end",
        "another launcher runs " + program_.string() + launcherPid +
            "; this one ends"}},
      {"launcher of another program",
       otherProgram,
       true,
       {"another installer service serves " + root + servicePid +
            "; this one does not start",
        "installer-service did not start: another installer service serves "
        "its root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<std::string>> launcher;
    if (c.launched) {
      launcher = {"--staged", (root_ / "staged/installer-service").string(),
                  "--lock-wait-ms", "300"};
    }
    const EndedStart second =
        startToEnd(root_, store_, temp_.path() / (c.what + ".log"),
                   {"--lock-wait-ms", "300"}, c.program, launcher);
    EXPECT_EQ(second.exitStatus, 75) << second.log;
    EXPECT_FALSE(second.becameReady);
    for (const std::string& said : c.says) {
      EXPECT_THAT(second.log, HasSubstr(said));
    }
    EXPECT_EQ(servedVersion(), "v1.0.0");
    EXPECT_TRUE(processAlive(pay));
    EXPECT_EQ(childrenOf(service_->pid()), firstService);
    EXPECT_EQ(readFile(root_ / "state.json"), state);
  }
  EXPECT_FALSE(fs::exists(otherProgram.parent_path() / "failed.json"));

  // Told to stop while it waits, a second one ends at once, with status 0.
  for (const bool launched : {false, true}) {
    SCOPED_TRACE(launched ? "launcher stopped" : "service stopped");
    const fs::path logFile =
        temp_.path() / (launched ? "stopped-launcher.log" : "stopped.log");
    std::optional<std::vector<std::string>> launcher;
    if (launched) launcher = {"--lock-wait-ms", "60000"};
    EndedStart second;
    std::thread start([&] {
      second = startToEnd(root_, store_, logFile, {"--lock-wait-ms", "60000"},
                          program_, launcher, 30);
    });
    std::vector<pid_t> waiting;
    EXPECT_TRUE(within(10, [&] {
      waiting = processesRunning("--ready-file " + logFile.string() + ".ready");
      return readFile(logFile).find("waiting for") != std::string::npos &&
             !waiting.empty();
    }));
    const auto signalled = std::chrono::steady_clock::now();
    for (const pid_t pid : waiting) ::kill(pid, SIGTERM);
    start.join();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled,
              std::chrono::seconds(5));
    EXPECT_EQ(second.exitStatus, 0) << second.log;
    EXPECT_THAT(second.log, HasSubstr("stopped while waiting for"));
  }
  EXPECT_EQ(servedVersion(), "v1.0.0");
}

// A killed service, or one ended with its killed launcher, holds its root
// no longer: the next takes it at once, also while the integration the
// killed one ran is still there (the next ends it and starts it again).
TEST_F(SelfUpdateCrashTest, AfterAKillTheNextServiceTakesTheRootAtOnce) {
  service_ = std::make_unique<ServiceProcess>(root_, store_);
  client_ = std::make_unique<ServiceClient>(service_->port());
  ASSERT_EQ(client_->act("download", "pay", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("install", "pay", "v1.0.0").status, 200);
  ASSERT_EQ(client_->act("start", "pay", "v1.0.0").status, 200);
  const fs::path logFile = temp_.path() / "root.service.log";
  for (const bool launched : {false, true}) {
    SCOPED_TRACE(launched ? "launcher killed" : "service killed");
    const pid_t pay = recordedPid(root_, "pay");
    ASSERT_TRUE(processAlive(pay));
    const auto children = childrenOf(service_->pid());
    client_.reset();
    service_->signalAndWait(SIGKILL);
    for (const pid_t child : launched ? children : std::vector<pid_t>{}) {
      ASSERT_TRUE(within(5, [&] { return !processAlive(child); }));
    }
    service_.reset();
    const std::size_t logged = readFile(logFile).size();
    if (launched) {
      service_ = std::make_unique<ServiceProcess>(root_, store_);
      client_ = std::make_unique<ServiceClient>(service_->port());
    } else {
      startLauncher();
    }
    // A killed launcher's service is ended by the kernel a moment later,
    // and its threads may hold the lock a few milliseconds after its main
    // thread is gone: the next one may wait that long (the wait is for
    // that). A service waited for as it was killed has let go of it.
    if (!launched) {
      EXPECT_THAT(readFile(logFile).substr(logged),
                  ::testing::Not(HasSubstr("waiting for")));
    }
    EXPECT_TRUE(within(5, [&] { return !processAlive(pay); }));
    EXPECT_TRUE(within(5, [&] {
      const auto info = client_->get("info");
      return info.body["data"]["integrations"][0].value("status", "") ==
             "running";
    }));
  }
}

// A swapped-in program that finds the root held by another (here a holder
// of two seconds) is rolled back but not recorded as failed: the build was
// not tried. The previous program waits for the root and serves.
TEST_F(SelfUpdateCrashTest, ASwapThatFindsTheRootHeldIsNoFailureOfTheBuild) {
  const fs::path held = temp_.path() / "held";
  addServiceBuild("v1.1.0",
                  "flock -x " + (root_ / "service.lock").string() +
                      " -c 'touch " + held.string() +
                      "; sleep 2' &\nwhile [ ! -e " + held.string() +
                      " ]; do sleep 0.05; done\nexec " +
                      std::string(UPDATER_TEST_BINARY_DIR) +
                      "/installer-service-next \"$@\" --lock-wait-ms 300\n");
  startLauncher();
  ASSERT_EQ(askForUpdate().status, 200);
  service_->waitReady();
  EXPECT_EQ(servedVersion(), "v1.0.0") << log();
  EXPECT_THAT(log(), HasSubstr("the update to installer-service v1.1.0 did "
                               "not start: another installer service serves "
                               "its root; going back to the previous program"));
  EXPECT_THAT(log(),
              HasSubstr("waiting for the installer service that serves"));
  EXPECT_FALSE(marked());
  EXPECT_FALSE(recordedFailed()) << log();
}

// A build that reports ready and crashes two seconds later is rolled back
// like one that never came up, recorded as failed and not applied again;
// a build refused before it ran (its program reports another version)
// blocks only itself: an older good build is applied after it.
TEST_F(SelfUpdateCrashTest,
       ACrashAfterReadyIsRolledBackAndARefusalBlocksOnlyItself) {
  settleMs_ = 5000;
  const std::string next =
      std::string(UPDATER_TEST_BINARY_DIR) + "/installer-service-next";
  addServiceBuild("v1.1.0",
                  next + " \"$@\" &\nsleep 2\nkill -KILL $!\nexit 3\n");
  startLauncher();
  ASSERT_EQ(askForUpdate().status, 200);
  service_->waitReady();
  EXPECT_EQ(servedVersion(), "v1.1.0");
  service_->forgetReady();
  client_.reset();
  service_->waitReady();
  EXPECT_EQ(servedVersion(), "v1.0.0") << log();
  EXPECT_THAT(log(),
              HasSubstr("the update to installer-service v1.1.0 ended within "
                        "its settling time; going back"));
  EXPECT_FALSE(marked());
  EXPECT_EQ(nlohmann::json::parse(readFile(bin_ / "failed.json"))["version"],
            "v1.1.0");
  const JsonReply again = client_->get("update");
  EXPECT_EQ(again.status, 409) << again.text;

  // v99.0.0 whose program says it is v1.2.0, and the good v1.2.0.
  addServiceBuild("v99.0.0", "", "v1.2.0");
  ASSERT_EQ(askForUpdate().status, 200);
  service_->waitReady();
  EXPECT_EQ(servedVersion(), "v1.0.0");
  EXPECT_THAT(log(), HasSubstr("installer update v99.0.0 not applied: the new "
                               "program does not report version v99.0.0"));
  const JsonReply refused = client_->get("update");
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_THAT(refused.body.value("message", ""),
              HasSubstr("v99.0.0 was refused before"));
  addServiceBuild("v1.2.0", "", "v1.2.0");
  ASSERT_EQ(askForUpdate().status, 200);
  service_->waitReady();
  // installer-service-next reports v1.1.0 once it serves; what counts is
  // that the launcher took v1.2.0 and kept it.
  EXPECT_TRUE(within(10, [&] {
    return !marked() && log().find("installer-service updated to v1.2.0") !=
                            std::string::npos;
  }));
  EXPECT_THAT(readFile(program_), HasSubstr("installer-service v1.2.0"));
  EXPECT_EQ(nlohmann::json::parse(readFile(bin_ / "failed.json"))["version"],
            "v1.1.0");
  EXPECT_EQ(nlohmann::json::parse(readFile(bin_ / "refused.json"))["versions"],
            nlohmann::json::array({"v99.0.0"}));
}

}  // namespace
}  // namespace vorlo::test
