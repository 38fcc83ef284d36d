// The launcher on Windows with a stand-in of the service: the child's
// status, a second launcher of the same program, a stop asked from outside.
// Runs under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/launch/launcher.h"
#include "service/launch/launcher_stop.h"
#include "service/store/lock_file.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::ScopedTempDir;

LauncherSettings settingsIn(const ScopedTempDir& temp,
                            std::vector<std::string> arguments,
                            std::vector<std::string>& log) {
  const fs::path program = temp.path() / "installer-service.exe";
  fs::copy_file(vorlo::test::builtProgram("service_child_test_program.exe"),
                program, fs::copy_options::overwrite_existing);
  LauncherSettings settings;
  settings.program = program;
  settings.arguments = std::move(arguments);
  settings.lockWait = std::chrono::milliseconds(0);
  settings.log = [&log](const std::string& line) { log.push_back(line); };
  return settings;
}

TEST(LauncherWin32Test, EndsWithTheServicesStatus) {
  ScopedTempDir temp;
  std::vector<std::string> log;
  EXPECT_EQ(runLauncher(settingsIn(temp, {"silent"}, log)), 7);
  EXPECT_TRUE(log.empty());
}

TEST(LauncherWin32Test, ASecondLauncherOfTheProgramDoesNotStartIt) {
  ScopedTempDir temp;
  std::vector<std::string> log;
  const LauncherSettings settings = settingsIn(temp, {"silent"}, log);
  const auto held = lockExclusively(temp.path(), "launcher.lock", {});
  ASSERT_TRUE(held);
  EXPECT_EQ(runLauncher(settings), kLockBusyStatus);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("another launcher runs"));
}

TEST(LauncherWin32Test, AProgramThatCannotStartEndsTheLauncher) {
  ScopedTempDir temp;
  std::vector<std::string> log;
  LauncherSettings settings = settingsIn(temp, {}, log);
  settings.program = temp.path() / "missing.exe";
  EXPECT_EQ(runLauncher(settings), 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("cannot start"));
}

// Last: a stop asked stays asked for the rest of the process.
TEST(LauncherWin32Test, AStopAskedFromOutsideReachesTheService) {
  ScopedTempDir temp;
  std::vector<std::string> log;
  const LauncherSettings settings = settingsIn(temp, {"ready"}, log);
  // Asked before the service runs: the launcher still starts it and passes
  // the stop on, and the stand-in ends only when its stop event is set.
  requestLauncherStop();
  EXPECT_EQ(runLauncher(settings), 0);
}

}  // namespace
}  // namespace vorlo::service
