#include "runlog/logger.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/timestamp.h"
#include "platform/platform.h"
#include "test_support.h"

namespace vorlo {
namespace {

TEST(Logger, EntryLayoutAndOneWritePerOutput) {
  std::string first, second;
  logger log([] { return std::time_t{1700000000}; });
  auto* out1 = new test::StringLogOutput(first);
  log.addLogger(std::unique_ptr<LogOutput>(out1));
  auto* out2 = new test::StringLogOutput(second);
  log.addLogger(std::unique_ptr<LogOutput>(out2));
  log.log(true, "Starting update process on host %s...", {"pos%s-01"});
  log.log(false, "Integrations not installed");
  log.close();
  log.log(true, "after close");

  const platform::LocalTime local = platform::localTime(1700000000);
  const std::string stamp =
      formatTimestamp(local.fields, local.utcOffsetSeconds);
  const std::string expected =
      stamp + " Starting update process on host pos%s-01...\n" + stamp +
      " \tIntegrations not installed\n";
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_EQ(out1->writes, 2);
  EXPECT_TRUE(out1->closed);
  EXPECT_TRUE(out2->closed);
}

TEST(InitLogger, AppendsToNamedFileEvenWithoutLogToFile) {
  test::ScopedTempDir dir;
  const auto path = dir.path() / "run.log";
  test::writeFile(path, "old line\n");
  test::StandardOutputCapture console;
  auto log = initLogger({}, path.string(), false);
  log->log(false, "%s", {"100% done"});
  log->close();
  const std::string content = test::readFile(path);
  EXPECT_TRUE(content.starts_with("old line\n")) << content;
  EXPECT_TRUE(content.ends_with(" \t100% done\n")) << content;
  EXPECT_EQ((std::filesystem::status(path).permissions() &
             std::filesystem::perms::all),
            test::createdFilePerms());
}

TEST(InitLogger, DefaultNameInWorkingDirectoryOnlyWhenWanted) {
  test::ScopedTempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    test::StandardOutputCapture console;
    auto log = initLogger({}, "", false, [] { return std::time_t{42}; });
    log->close();
  }
  EXPECT_FALSE(std::filesystem::exists("vorlo_updater_42.log"));
  for (int run = 0; run < 2; ++run) {
    test::StandardOutputCapture console;
    auto log = initLogger({}, "", true, [] { return std::time_t{42}; });
    log->log(true, "run");
    log->close();
  }
  const std::string content = test::readFile("vorlo_updater_42.log");
  std::filesystem::current_path(previous);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
}

}  // namespace
}  // namespace vorlo
