// One holder at a time: a second taker waits a bounded time, takes the lock
// once the first lets go, and the kernel lets go for a holder that ends.
#include "service/store/lock_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::ManualClock;
using vorlo::test::ScopedTempDir;

// A clock whose pauses return at once; the `releaseAt`th pause lets go of
// the lock in `first`.
class ReleasingClock : public ManualClock {
 public:
  void wait(std::chrono::milliseconds duration) override {
    ManualClock::wait(duration);
    if (waits.size() == releaseAt) first.reset();
  }
  std::size_t releaseAt = 0;
  std::optional<HeldLock> first;
};

std::chrono::milliseconds total(
    const std::vector<std::chrono::milliseconds>& waits) {
  return std::accumulate(waits.begin(), waits.end(),
                         std::chrono::milliseconds(0));
}

TEST(LockFileTest, ASecondTakerWaitsAndTakesItOnceTheFirstLetsGo) {
  ScopedTempDir temp;
  ReleasingClock clock;
  auto first = lockExclusively(temp.path(), "service.lock", {});
  ASSERT_TRUE(first) << first.error().error.message();
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / "service.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  clock.first.emplace(std::move(*first));
  clock.releaseAt = 3;

  std::vector<std::optional<pid_t>> told;
  const LockWait wait{
      .bound = std::chrono::milliseconds(10000),
      .waiting = [&](std::optional<pid_t> holder) { told.push_back(holder); },
      .clock = clock};
  auto second = lockExclusively(temp.path(), "service.lock", wait);
  ASSERT_TRUE(second) << second.error().error.message();
  EXPECT_EQ(clock.waits.size(), 3u);
  EXPECT_EQ(told, std::vector<std::optional<pid_t>>{::getpid()});

  // The first taker finds it held by the second now, and gives up at once
  // with no wait allowed.
  auto third = lockExclusively(temp.path(), "service.lock", {});
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().busy);
}

TEST(LockFileTest, AWaitEndsAtItsBound) {
  ScopedTempDir temp;
  auto first = lockExclusively(temp.path(), "service.lock", {});
  ASSERT_TRUE(first);
  for (const int bound : {0, 1000, 1025}) {
    SCOPED_TRACE(bound);
    ManualClock clock;
    int told = 0;
    const LockWait wait{.bound = std::chrono::milliseconds(bound),
                        .waiting = [&](std::optional<pid_t>) { ++told; },
                        .clock = clock};
    auto second = lockExclusively(temp.path(), "service.lock", wait);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().busy);
    EXPECT_EQ(second.error().holder, ::getpid());
    EXPECT_THAT(second.error().error.message(), HasSubstr("service.lock"));
    EXPECT_EQ(total(clock.waits), std::chrono::milliseconds(bound));
    EXPECT_EQ(told, bound > 0 ? 1 : 0);
  }
}

TEST(LockFileTest, AWaitEndsWhenToldToGiveUp) {
  ScopedTempDir temp;
  auto first = lockExclusively(temp.path(), "service.lock", {});
  ASSERT_TRUE(first);
  ManualClock clock;
  int asked = 0;
  const LockWait wait{.bound = std::chrono::milliseconds(10000),
                      .giveUp = [&] { return ++asked == 3; },
                      .clock = clock};
  auto second = lockExclusively(temp.path(), "service.lock", wait);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().busy);
  EXPECT_EQ(clock.waits.size(), 2u);
}

// A child that takes the lock and then either stays (and is killed) or runs
// another program: the lock is free once the child is gone, and no program
// it runs holds it.
TEST(LockFileTest, TheLockEndsWithItsHolderAndIsNotPassedToAProgramItRuns) {
  for (const bool runsAProgram : {false, true}) {
    SCOPED_TRACE(runsAProgram ? "runs a program" : "killed");
    ScopedTempDir temp;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto held = lockExclusively(temp.path(), "service.lock", {});
      const char taken = held ? '1' : '0';
      if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
      if (runsAProgram) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
      }
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(taken, '1');
    if (!runsAProgram) {
      auto busy = lockExclusively(temp.path(), "service.lock", {});
      ASSERT_FALSE(busy);
      EXPECT_EQ(busy.error().holder, child);
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    // The running program holds nothing (the wait only covers the moment
    // before its exec).
    auto after = lockExclusively(temp.path(), "service.lock",
                                 {.bound = std::chrono::milliseconds(5000)});
    EXPECT_TRUE(after) << after.error().error.message();
    if (runsAProgram) {
      EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "sleep ended";
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
}

TEST(LockFileTest, OnlyARegularFileOfItsOwnIsLocked) {
  ScopedTempDir temp;
  const fs::path target = temp.path() / "target";
  vorlo::test::writeFile(target, "");
  fs::create_symlink(target, temp.path() / "link.lock");
  vorlo::test::writeFile(temp.path() / "theirs.lock", "");
  ASSERT_EQ(::chown((temp.path() / "theirs.lock").c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    const char* says;
  };
  for (const Case& c : {Case{"link.lock", "link.lock"},
                        Case{"theirs.lock", "belongs to another user"},
                        Case{"missing/x.lock", "missing"}}) {
    SCOPED_TRACE(c.name);
    auto refused = lockExclusively(temp.path(), c.name, {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().busy);
    EXPECT_THAT(refused.error().error.message(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace vorlo::service
