// The built service, run as root on a small file system of its own that
// fills up: a write error while installing keeps the verified download and
// says what failed, and replies say what happened when only the record of
// it could not be written (which is written again once there is room).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The service's root is a 4 MiB tmpfs mounted for the test; fill() takes
// what room is left, free() gives it back.
class ServiceFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    fs::create_directories(root_);
    ASSERT_EQ(::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=4m,mode=0755"),
              0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }

  void fill() {
    std::ofstream out(filler_, std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (
        out.write(block.data(), static_cast<std::streamsize>(block.size())) &&
        out.flush()) {
    }
  }
  void free() { fs::remove(filler_); }

  bool recordedRunning() {
    const auto state =
        nlohmann::json::parse(readFile(root_ / "state.json"), nullptr, false);
    return state.is_object() &&
           state["integrations"]["pay"].value("running", false);
  }
  std::string statusOf(ServiceClient& client) {
    const JsonReply info = client.get("info");
    return info.body["data"]["integrations"][0].value("status", "");
  }

  ScopedTempDir temp_;
  fs::path store_ = temp_.path() / "store";
  fs::path root_ = temp_.path() / "root";
  fs::path filler_ = root_ / "filler";
  bool mounted_ = false;
};

TEST_F(ServiceFullDiskTest, AWriteErrorWhileInstallingKeepsTheDownload) {
  addBuild(store_, "pay", "v1.0.0",
           {{"run.sh", tickingScript("pay", 60)},
            {"data.bin", std::string(std::size_t{1} << 20, 'd')}});
  ServiceProcess service(root_, store_);
  ServiceClient client(service.port());
  ASSERT_EQ(client.act("download", "pay", "v1.0.0").status, 200);
  fill();
  const JsonReply full = client.act("install", "pay", "v1.0.0");
  EXPECT_EQ(full.status, 500) << full.text;
  const std::string message = full.body.value("message", "");
  EXPECT_THAT(message, HasSubstr("No space left on device"));
  EXPECT_THAT(message, Not(HasSubstr("verification")));
  EXPECT_THAT(message, Not(HasSubstr("download it again")));
  EXPECT_TRUE(fs::exists(root_ / "cache/pay/v1.0.0/data.bin"));
  EXPECT_EQ(client.get("info").body["data"].count("integrations"), 0u);

  free();
  const JsonReply retried = client.act("install", "pay", "v1.0.0");
  EXPECT_EQ(retried.status, 200) << retried.text;
  EXPECT_EQ(client.act("start", "pay", "v1.0.0").status, 200);
  EXPECT_EQ(statusOf(client), "running");
}

TEST_F(ServiceFullDiskTest, StartAndStopSayWhatHappenedAndTheRecordFollows) {
  addBuild(store_, "pay", "v1.0.0", {{"run.sh", tickingScript("pay", 60)}});
  ServiceProcess service(root_, store_);
  ServiceClient client(service.port());
  ASSERT_EQ(client.act("download", "pay", "v1.0.0").status, 200);
  ASSERT_EQ(client.act("install", "pay", "v1.0.0").status, 200);

  fill();
  const JsonReply started = client.act("start", "pay", "v1.0.0");
  EXPECT_EQ(started.status, 200) << started.text;
  EXPECT_THAT(started.body.value("message", ""),
              HasSubstr("recording that it runs failed"));
  EXPECT_EQ(statusOf(client), "running");
  EXPECT_FALSE(recordedRunning());
  free();
  // Supervision writes the record once there is room.
  EXPECT_TRUE(within(10, [&] { return recordedRunning(); })) << service.log();

  fill();
  const JsonReply stopped = client.act("stop", "pay", "v1.0.0");
  EXPECT_EQ(stopped.status, 200) << stopped.text;
  EXPECT_THAT(stopped.body.value("message", ""),
              HasSubstr("recording that it is stopped failed"));
  EXPECT_EQ(statusOf(client), "stopped");
  EXPECT_TRUE(recordedRunning());
  free();
  EXPECT_TRUE(within(10, [&] { return !recordedRunning(); })) << service.log();
  // A restart goes by the repaired record: pay stays stopped.
  EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
  ServiceProcess again(root_, store_);
  ServiceClient next(again.port());
  EXPECT_EQ(statusOf(next), "stopped");
}

}  // namespace
}  // namespace vorlo::test
