// The integrations' output logs on Windows: appends that keep what the file
// held, rotation at the limit, and the pump fed by an integration job's pipe,
// which a stop does not wait on. Runs under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "service/run/integration_job.h"
#include "service/run/output_log.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;

TEST(OutputLogWin32Test, AnAppendKeepsWhatTheFileHeld) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "output.log";
  ASSERT_TRUE(RotatingFile(file, {}).append("first\n"));
  ASSERT_TRUE(RotatingFile(file, {}).append("second\n"));
  EXPECT_EQ(readFile(file), "first\nsecond\n");
}

TEST(OutputLogWin32Test, RotatesAtTheLimitAndKeepsItsNumber) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "output.log";
  {
    RotatingFile log(file, RotationSettings{.maxBytes = 16, .keep = 2});
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(log.append("line " + std::to_string(i) + "\n"));
    }
  }
  EXPECT_EQ(readFile(file), "line 8\nline 9\n");
  EXPECT_EQ(readFile(temp.path() / "output.log.1"), "line 6\nline 7\n");
  EXPECT_EQ(readFile(temp.path() / "output.log.2"), "line 4\nline 5\n");
  EXPECT_FALSE(fs::exists(temp.path() / "output.log.3"));
  ASSERT_TRUE(rotateFile(file, 0));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(rotateFile(file, 0));
}

// The test program under the name that chooses what it does.
JobStart childJob(const ScopedTempDir& temp, const std::string& mode) {
  const fs::path copy = temp.path() / (mode + ".exe");
  fs::copy_file(vorlo::test::builtProgram("job_test_child.exe"), copy);
  JobStart start;
  start.name = mode + "-log-" + std::to_string(::GetCurrentProcessId());
  start.program = copy;
  start.workingDir = temp.path();
  return start;
}

TEST(OutputLogWin32Test, ThePumpWritesAJobsOutputToItsLog) {
  ScopedTempDir temp;
  auto job = IntegrationJob::start(childJob(temp, "print"));
  ASSERT_TRUE(job) << job.error().message();
  {
    OutputPump pump({});
    pump.add(job->takeOutput(), temp.path() / "output.log");
    ASSERT_TRUE(job->stop({}));
    // The pipe has ended; the pump reads it to its end.
    for (int i = 0; i < 500 && readFile(temp.path() / "output.log").size() < 10;
         ++i) {
      ::Sleep(10);
    }
  }
  EXPECT_EQ(readFile(temp.path() / "output.log"), "out\r\nerr\r\n");
}

TEST(OutputLogWin32Test, AStopDoesNotWaitForAWriterThatGoesOn) {
  ScopedTempDir temp;
  auto job = IntegrationJob::start(childJob(temp, "sleep"));
  ASSERT_TRUE(job) << job.error().message();
  {
    OutputPump pump({});
    pump.add(job->takeOutput(), temp.path() / "output.log");
  }
  EXPECT_TRUE(job->programRunning());
  EXPECT_TRUE(job->stop({.grace = std::chrono::milliseconds(100)}));
}

}  // namespace
}  // namespace vorlo::service
