// One holder at a time on Windows: a second taker waits its bound, takes the
// lock once the first lets go, and a folder at the lock's name is refused.
// Runs under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <numeric>
#include <optional>
#include <vector>

#include "service/store/lock_file.h"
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

TEST(LockFileWin32Test, ASecondTakerWaitsAndTakesItOnceTheFirstLetsGo) {
  ScopedTempDir temp;
  ReleasingClock clock;
  auto first = lockExclusively(temp.path(), "service.lock", {});
  ASSERT_TRUE(first) << first.error().error.message();
  clock.first.emplace(std::move(*first));
  clock.releaseAt = 3;
  int told = 0;
  const LockWait wait{.bound = std::chrono::milliseconds(10000),
                      .waiting =
                          [&](std::optional<pid_t> holder) {
                            EXPECT_FALSE(holder);
                            ++told;
                          },
                      .clock = clock};
  auto second = lockExclusively(temp.path(), "service.lock", wait);
  ASSERT_TRUE(second) << second.error().error.message();
  EXPECT_EQ(clock.waits.size(), 3u);
  EXPECT_EQ(told, 1);
  auto third = lockExclusively(temp.path(), "service.lock", {});
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().busy);
  EXPECT_THAT(third.error().error.message(), HasSubstr("is locked by another"));
}

TEST(LockFileWin32Test, AWaitEndsAtItsBoundOrWhenToldToGiveUp) {
  ScopedTempDir temp;
  auto first = lockExclusively(temp.path(), "service.lock", {});
  ASSERT_TRUE(first);
  for (const int bound : {0, 1000, 1025}) {
    SCOPED_TRACE(bound);
    ManualClock clock;
    const LockWait wait{.bound = std::chrono::milliseconds(bound),
                        .clock = clock};
    auto refused = lockExclusively(temp.path(), "service.lock", wait);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().busy);
    EXPECT_EQ(total(clock.waits), std::chrono::milliseconds(bound));
  }
  ManualClock clock;
  const LockWait stopped{.bound = std::chrono::milliseconds(10000),
                         .giveUp = [] { return true; },
                         .clock = clock};
  auto refused = lockExclusively(temp.path(), "service.lock", stopped);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().busy);
  EXPECT_TRUE(clock.waits.empty());
}

TEST(LockFileWin32Test, RefusesAFolderOrAMissingFolderWithoutWaiting) {
  ScopedTempDir temp;
  fs::create_directory(temp.path() / "service.lock");
  ManualClock clock;
  const LockWait wait{.bound = std::chrono::milliseconds(1000), .clock = clock};
  auto folder = lockExclusively(temp.path(), "service.lock", wait);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().busy);
  auto missing = lockExclusively(temp.path() / "missing", "service.lock", wait);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().busy);
  EXPECT_THAT(missing.error().error.message(), HasSubstr("opening"));
  EXPECT_TRUE(clock.waits.empty());
}

TEST(LockFileWin32Test, KeepsEveryOtherOpenOutWhileHeld) {
  ScopedTempDir temp;
  auto held = lockExclusively(temp.path(), "service.lock", {});
  ASSERT_TRUE(held);
  const HANDLE file =
      ::CreateFileW((temp.path() / "service.lock").c_str(), GENERIC_READ,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

}  // namespace
}  // namespace vorlo::service
