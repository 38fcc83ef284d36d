// A service killed at random moments while it stores configurations leaves
// each configuration whole: the old one or a new one, never a torn file.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;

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
  constexpr int kRounds = 30;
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

}  // namespace
}  // namespace vorlo::test
