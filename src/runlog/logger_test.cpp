/*
 * Checks what reaches the outputs of a run log: the layout of entries, the console report after a
 * failed file write, and when initLogger adds a log file. The Logger tests collect entries in
 * strings under a fixed clock; the InitLogger tests capture standard output and, where a file is
 * written, work in a temporary directory.
 */
#include "runlog/logger.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/timestamp.h"
#include "log_capture.h"
#include "platform/platform.h"
#include "test_support.h"

namespace vorlo {
namespace {

TEST(Logger, EntryLayoutAndOneWritePerOutput) {
  std::string first, second;
  test::ManualClock clock(1700000000);
  logger log(clock);
  // The log owns the output; the raw pointer stays valid for the checks below because log lives
  // until the end of the test.
  auto* out1 = new test::StringLogOutput(first);
  log.addLogger(std::unique_ptr<LogOutput>(out1));
  auto* out2 = new test::StringLogOutput(second);
  log.addLogger(std::unique_ptr<LogOutput>(out2));
  // The %s inside the argument must come out as it stands: only the verb in the form is filled.
  log.log(true, "Starting update process on host %s...", {"pos%s-01"});
  log.log(false, "Integrations not installed");
  log.close();
  // Must leave no trace: the strings keep two lines and the write count stays at 2.
  log.log(true, "after close");

  // The stamp is built with the functions the log itself uses, so the test passes in whatever time
  // zone it runs.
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

// An output whose writes fail, as a log file on a share that went away.
class FailingOutput final : public LogOutput {
 public:
  Status write(std::string_view) override { return fail("Connection reset"); }
  void close() override {}
  std::string name() const override { return "\\\\srv\\logs\\fleet.log"; }
};

TEST(Logger, EntryThatMissesTheFileIsReportedOnTheConsole) {
  std::string console;
  test::ManualClock clock(1700000000);
  logger log(clock);
  log.addLogger(std::make_unique<test::StringLogOutput>(console));
  log.addLogger(std::make_unique<FailingOutput>());
  log.log(true, "Update process completed!");

  const platform::LocalTime local = platform::localTime(1700000000);
  const std::string stamp =
      formatTimestamp(local.fields, local.utcOffsetSeconds);
  // Both lines carry the same stamp, as the report reuses that of the entry that missed the file.
  EXPECT_EQ(console, stamp + " Update process completed!\n" + stamp +
                         " \twriting log file, error: Connection reset "
                         "(\\\\srv\\logs\\fleet.log)\n");
}

TEST(InitLogger, HttpAddressIsNoLogFile) {
  // Nothing listens there: the address is refused before any request.
  for (const char* name :
       {"http://127.0.0.1:9/run.log", "https://logs.example/run.log"}) {
    test::StandardOutputCapture console;
    auto log = initLogger({}, name, true);
    log->log(true, "run goes on");
    log->close();
    const std::string out = console.finish();
    EXPECT_NE(out.find(std::string(" \tcreating log file, error: an HTTP "
                                   "address cannot hold a log file, only a "
                                   "local path or a share path can (") +
                       name + ")\n"),
              std::string::npos)
        << out;
    // Refusing the address must not end the log: the next entry still reaches the console.
    EXPECT_TRUE(out.ends_with(" run goes on\n")) << out;
  }
}

TEST(InitLogger, AppendsToNamedFileEvenWithoutLogToFile) {
  test::ScopedTempDir dir;
  const auto path = dir.path() / "run.log";
  test::writeFile(path, "old line\n");
  test::StandardOutputCapture console;
  // A given name is enough to get a log file, even with logToFile false.
  auto log = initLogger({}, path.string(), false);
  log->log(false, "%s", {"100% done"});
  log->close();
  const std::string content = test::readFile(path);
  // The old line survives only if the file is opened for appending.
  EXPECT_TRUE(content.starts_with("old line\n")) << content;
  EXPECT_TRUE(content.ends_with(" \t100% done\n")) << content;
  EXPECT_EQ((std::filesystem::status(path).permissions() &
             std::filesystem::perms::all),
            test::createdFilePerms());
}

TEST(InitLogger, DefaultNameInWorkingDirectoryOnlyWhenWanted) {
  test::ManualClock clock(42);
  test::ScopedTempDir dir;
  const auto previous = std::filesystem::current_path();
  // The default name is relative, so the test moves into the temporary directory to keep the file
  // there.
  std::filesystem::current_path(dir.path());
  {
    test::StandardOutputCapture console;
    auto log = initLogger({}, "", false, clock);
    log->close();
  }
  EXPECT_FALSE(std::filesystem::exists("vorlo_updater_42.log"));
  for (int run = 0; run < 2; ++run) {
    test::StandardOutputCapture console;
    auto log = initLogger({}, "", true, clock);
    log->log(true, "run");
    log->close();
  }
  // Read before the working directory is put back, since the name is relative to it.
  const std::string content = test::readFile("vorlo_updater_42.log");
  std::filesystem::current_path(previous);
  // Both runs start at second 42 and share one file; one headline from each makes two line ends,
  // where truncating would leave one.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
}

}  // namespace
}  // namespace vorlo
