// A service killed at random moments while it stores configurations,
// installs and removes leaves each configuration whole (the old one or a new
// one, never a torn file), a state that matches the directories, no
// half-installed version and no orphan process.
//
// The number of rounds of each kind is SERVICE_CRASH_ROUNDS (20 unless set).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "service/store/manifest.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace vorlo::test
