// The built service, run as root, with the cache and the installed folder of
// one integration ("pay") on small file systems of their own that the test
// freezes, so that every write there waits in the kernel until they are
// thawed. While a download or an install of pay waits on its disk, the
// service answers, works on other integrations from download to stop and
// keeps restarting one that ends; a second request for pay waits its turn
// and gets its proper answer once pay's disk is back. A start of pay, whose
// files are checked and made read-only first, waits on the disk likewise.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "platform/unique_fd.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// How long the service may take for what it does beside a stalled
// integration (on an idle machine it is well under a second).
constexpr auto kBound = std::chrono::seconds(20);

// Freezes or thaws the file system mounted at `mount`; true when done.
bool freeze(const fs::path& mount, bool frozen) {
  const platform::UniqueFd fd(::open(mount.c_str(), O_RDONLY | O_DIRECTORY));
  return fd && ::ioctl(fd.get(), frozen ? FIFREEZE : FITHAW, 0) == 0;
}

// A mounted file system frozen from construction to thaw() or destruction.
class Frozen {
 public:
  explicit Frozen(fs::path mount)
      : mount_(std::move(mount)), frozen_(freeze(mount_, true)) {}
  ~Frozen() { thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool frozen() const { return frozen_; }
  void thaw() {
    if (frozen_) freeze(mount_, false);
    frozen_ = false;
  }

 private:
  fs::path mount_;
  bool frozen_ = false;
};

class ServiceSlowDiskTest : public ::testing::Test {
 protected:
  using Pending = std::shared_future<JsonReply>;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    for (const fs::path& folder : {cachePay_, installedPay_}) {
      const fs::path image =
          temp_.path() / (folder.parent_path().filename().string() + ".img");
      fs::create_directories(folder);
      { std::ofstream(image, std::ios::binary); }
      fs::resize_file(image, std::uintmax_t{32} << 20);
      ASSERT_EQ(
          runProgram("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}, "/")
              .exitStatus,
          0);
      if (runProgram("/usr/bin/mount",
                     {"-o", "loop", image.string(), folder.string()}, "/")
              .exitStatus != 0) {
        GTEST_SKIP() << "cannot mount a file system image on a loop device";
      }
      mounts_.push_back(folder);
      fs::remove_all(folder / "lost+found");
    }
    addBuild(store_, "pay", "v1.0.0",
             {{"run.sh", tickingScript("pay", 60)},
              {"data.bin", std::string(std::size_t{1} << 20, 'd')}});
    addBuild(store_, "tick", "v1.0.0",
             {{"run.sh", "#!/bin/sh\necho tick\nsleep 0.2\n"}});
    addBuild(store_, "other", "v1.0.0", {{"run.sh", tickingScript("other")}});
    service_ = std::make_unique<ServiceProcess>(
        root_, store_, std::vector<std::string>{"--restart-delay-ms", "100"});
    ServiceClient client(service_->port());
    for (const char* action : {"download", "install", "start"}) {
      ASSERT_EQ(client.act(action, "tick", "v1.0.0").status, 200) << action;
    }
    ASSERT_TRUE(within(10, [&] { return restarts() > 0; })) << service_->log();
  }

  // The service ends only with its disks thawed: a thread waiting on a
  // frozen one cannot be killed.
  void TearDown() override {
    for (const fs::path& mount : mounts_) freeze(mount, false);
    pending_.clear();
    service_.reset();
    for (const fs::path& mount : mounts_) {
      ::umount2(mount.c_str(), MNT_DETACH);
    }
  }

  // Sends a request from a thread of its own with a client of its own.
  Pending later(std::function<JsonReply(ServiceClient&)> send) {
    pending_.push_back(
        std::async(std::launch::async, [port = service_->port(), send] {
          ServiceClient client(port);
          return send(client);
        }).share());
    return pending_.back();
  }
  Pending later(const std::string& action, const std::string& entity) {
    return later([action, entity](ServiceClient& client) {
      return client.act(action, entity, "v1.0.0");
    });
  }

  // The reply, or status 0 and `what` when none came by `deadline`.
  static JsonReply replyBy(const Pending& reply, Clock::time_point deadline,
                           const std::string& what) {
    if (reply.wait_until(deadline) != std::future_status::ready) {
      return {0, {}, what + " got no answer"};
    }
    return reply.get();
  }
  static bool answered(const Pending& reply) {
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // True when a thread of the service waits for a frozen file system.
  bool waitsOnFrozenDisk() const {
    const fs::path tasks = "/proc/" + std::to_string(service_->pid()) + "/task";
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string stat = readFile(it->path() / "stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() &&
          stat[close + 2] == 'D' &&
          readFile(it->path() / "wchan") == "percpu_rwsem_wait") {
        return true;
      }
    }
    return false;
  }

  int restarts() const {
    const auto state =
        nlohmann::json::parse(readFile(root_ / "state.json"), nullptr, false);
    return state.is_object()
               ? state["integrations"]["tick"].value("restarts", 0)
               : 0;
  }

  // While pay waits on its disk: info and list are answered, "other" goes
  // from download to stop, and tick, which keeps ending, is started again.
  void expectOthersGoOn() {
    const auto deadline = Clock::now() + kBound;
    const int restartsBefore = restarts();
    const Pending info = later([](ServiceClient& c) { return c.get("info"); });
    const Pending list = later("list", "tick");
    const Pending other = later([](ServiceClient& c) {
      JsonReply reply;
      for (const char* action : {"download", "install", "start", "stop"}) {
        reply = c.act(action, "other", "v1.0.0");
        if (reply.status != 200) {
          reply.text = std::string(action) + ": " + reply.text;
          break;
        }
      }
      return reply;
    });
    const JsonReply infoReply =
        replyBy(info, deadline, "info while pay waited on its disk");
    EXPECT_EQ(infoReply.status, 200) << infoReply.text;
    const JsonReply listReply =
        replyBy(list, deadline, "list of tick while pay waited on its disk");
    EXPECT_EQ(listReply.status, 200) << listReply.text;
    const JsonReply otherReply =
        replyBy(other, deadline,
                "download, install, start, stop of other while pay waited on "
                "its disk");
    EXPECT_EQ(otherReply.status, 200) << otherReply.text;
    const double left =
        std::chrono::duration<double>(deadline - Clock::now()).count();
    EXPECT_TRUE(within(std::max(left, 0.0),
                       [&] { return restarts() > restartsBefore; }))
        << "tick was not started again while pay waited on its disk ("
        << restartsBefore << " restarts before)";
  }

  ScopedTempDir temp_;
  fs::path store_ = temp_.path() / "store";
  fs::path root_ = temp_.path() / "root";
  fs::path cachePay_ = root_ / "cache/pay";
  fs::path installedPay_ = root_ / "integrations/pay";
  std::vector<fs::path> mounts_;
  std::unique_ptr<ServiceProcess> service_;
  // Requests in flight; each is answered once the disks are thawed.
  std::vector<Pending> pending_;
};

TEST_F(ServiceSlowDiskTest, ADownloadWaitingOnItsDiskHoldsUpOnlyItsOwn) {
  Frozen frozen(cachePay_);
  ASSERT_TRUE(frozen.frozen());
  const Pending download = later("download", "pay");
  ASSERT_TRUE(within(20, [&] { return waitsOnFrozenDisk(); }))
      << "the download of pay did not wait on its frozen disk";
  const Pending install = later("install", "pay");
  expectOthersGoOn();
  EXPECT_FALSE(answered(download));
  EXPECT_FALSE(answered(install))
      << "install of pay was answered before its download: "
      << install.get().text;
  frozen.thaw();
  const auto deadline = Clock::now() + kBound;
  const JsonReply downloaded = replyBy(download, deadline, "download of pay");
  EXPECT_EQ(downloaded.status, 200) << downloaded.text;
  const JsonReply installed = replyBy(install, deadline, "install of pay");
  EXPECT_EQ(installed.status, 200) << installed.text;
}

TEST_F(ServiceSlowDiskTest, AnInstallWaitingOnItsDiskHoldsUpOnlyItsOwn) {
  ServiceClient client(service_->port());
  ASSERT_EQ(client.act("download", "pay", "v1.0.0").status, 200);
  Frozen frozen(installedPay_);
  ASSERT_TRUE(frozen.frozen());
  const Pending install = later("install", "pay");
  ASSERT_TRUE(within(20, [&] { return waitsOnFrozenDisk(); }))
      << "the install of pay did not wait on its frozen disk";
  const Pending start = later("start", "pay");
  expectOthersGoOn();
  EXPECT_FALSE(answered(install));
  EXPECT_FALSE(answered(start))
      << "start of pay was answered before its install: " << start.get().text;
  frozen.thaw();
  const auto deadline = Clock::now() + kBound;
  const JsonReply installed = replyBy(install, deadline, "install of pay");
  EXPECT_EQ(installed.status, 200) << installed.text;
  const JsonReply started = replyBy(start, deadline, "start of pay");
  EXPECT_EQ(started.status, 200) << started.text;
  const JsonReply info = client.get("info");
  bool running = false;
  for (const auto& integration : info.body["data"]["integrations"]) {
    running = running || (integration.value("name", "") == "pay" &&
                          integration.value("status", "") == "running");
  }
  EXPECT_TRUE(running) << info.text;
}

TEST_F(ServiceSlowDiskTest, AStartWaitingOnItsDiskHoldsUpOnlyItsOwn) {
  ServiceClient client(service_->port());
  ASSERT_EQ(client.act("download", "pay", "v1.0.0").status, 200);
  ASSERT_EQ(client.act("install", "pay", "v1.0.0").status, 200);
  // The check of its files before it runs waits on the disk.
  Frozen frozen(installedPay_);
  ASSERT_TRUE(frozen.frozen());
  const Pending start = later("start", "pay");
  ASSERT_TRUE(within(20, [&] { return waitsOnFrozenDisk(); }))
      << "the start of pay did not wait on its frozen disk";
  const Pending stop = later("stop", "pay");
  expectOthersGoOn();
  EXPECT_FALSE(answered(start));
  EXPECT_FALSE(answered(stop))
      << "stop of pay was answered before its start: " << stop.get().text;
  frozen.thaw();
  const auto deadline = Clock::now() + kBound;
  const JsonReply started = replyBy(start, deadline, "start of pay");
  EXPECT_EQ(started.status, 200) << started.text;
  const JsonReply stopped = replyBy(stop, deadline, "stop of pay");
  EXPECT_EQ(stopped.status, 200) << stopped.text;
  EXPECT_THAT(stopped.body.value("message", ""), HasSubstr("stopped"));
}

}  // namespace
}  // namespace vorlo::test
