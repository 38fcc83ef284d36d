// Integration jobs on Windows: the program and everything it starts in a
// named job, its output through the one pipe, a stop that asks first and
// ends the whole job after the grace time, a leftover job found by its name.
// Runs under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "service/run/integration_job.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

// A job name no other test run uses.
std::string uniqueName(const std::string& what) {
  return what + "-" + std::to_string(::GetCurrentProcessId());
}

// The test program under the name that chooses what it does.
fs::path childAs(const ScopedTempDir& temp, const std::string& mode) {
  const fs::path copy = temp.path() / (mode + ".exe");
  fs::copy_file(vorlo::test::builtProgram("job_test_child.exe"), copy,
                fs::copy_options::overwrite_existing);
  return copy;
}

// Everything that comes through `fd` up to its end, or up to `lines` lines.
std::string readOutput(int fd, int lines = -1) {
  std::string text;
  char c = 0;
  while (lines != 0 && ::_read(fd, &c, 1) == 1) {
    text.push_back(c);
    if (c == '\n') --lines;
  }
  return text;
}

bool processAlive(unsigned long pid) {
  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

JobStart startOf(const ScopedTempDir& temp, const std::string& mode) {
  JobStart start;
  start.name = uniqueName(mode);
  start.program = childAs(temp, mode);
  start.workingDir = temp.path();
  return start;
}

TEST(IntegrationJobWin32Test, BothOutputStreamsComeThroughThePipe) {
  ScopedTempDir temp;
  auto job = IntegrationJob::start(startOf(temp, "print"));
  ASSERT_TRUE(job) << job.error().message();
  platform::UniqueFd output = job->takeOutput();
  ASSERT_TRUE(output);
  EXPECT_FALSE(job->takeOutput());
  // The pipe ends when the program ends: the service holds no write end.
  EXPECT_EQ(readOutput(output.get()), "out\r\nerr\r\n");
  ASSERT_TRUE(job->stop({}));
  EXPECT_FALSE(job->programRunning());
  EXPECT_EQ(job->exitCode(), 3u);
}

TEST(IntegrationJobWin32Test, TheProgramHasAnEnvironmentOfItsOwn) {
  ScopedTempDir temp;
  ::SetEnvironmentVariableW(L"VORLO_SERVICE_SECRET", L"kept");
  JobStart start = startOf(temp, "env");
  start.home = temp.path() / "home";
  auto job = IntegrationJob::start(start);
  ASSERT_TRUE(job) << job.error().message();
  const std::string environment = readOutput(job->takeOutput().get());
  EXPECT_THAT(environment, Not(HasSubstr("VORLO_SERVICE_SECRET")));
  EXPECT_THAT(environment,
              HasSubstr("USERPROFILE=" + (temp.path() / "home").string()));
  EXPECT_THAT(environment, HasSubstr("SystemRoot="));
}

TEST(IntegrationJobWin32Test, NoOtherInheritableHandleReachesTheProgram) {
  ScopedTempDir temp;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE marker = ::CreateFileW(
      (temp.path() / "marker").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(marker, INVALID_HANDLE_VALUE);
  writeFile(temp.path() / "handle.txt",
            std::to_string(reinterpret_cast<ULONG_PTR>(marker)));
  auto job = IntegrationJob::start(startOf(temp, "handles"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(readOutput(job->takeOutput().get()), "not reached\r\n");
  ::CloseHandle(marker);
}

TEST(IntegrationJobWin32Test, AStopAsksFirstAndTheProgramEndsOnItsOwn) {
  ScopedTempDir temp;
  auto job = IntegrationJob::start(startOf(temp, "quit"));
  ASSERT_TRUE(job) << job.error().message();
  platform::UniqueFd output = job->takeOutput();
  EXPECT_EQ(readOutput(output.get(), 1), "ready\r\n");
  EXPECT_TRUE(job->programRunning());
  ASSERT_TRUE(job->stop({.grace = std::chrono::milliseconds(30000)}));
  EXPECT_EQ(readOutput(output.get()), "asked\r\n");
  EXPECT_EQ(job->exitCode(), 0u);
}

TEST(IntegrationJobWin32Test, AStopEndsTheWholeTreeAfterTheGraceTime) {
  ScopedTempDir temp;
  childAs(temp, "sleep");
  auto job = IntegrationJob::start(startOf(temp, "tree"));
  ASSERT_TRUE(job) << job.error().message();
  platform::UniqueFd output = job->takeOutput();
  const unsigned long grandchild = std::stoul(readOutput(output.get(), 1));
  EXPECT_TRUE(processAlive(grandchild));
  // Besides the two, Wine counts the console host it starts for them.
  EXPECT_THAT(job->processIds(),
              ::testing::IsSupersetOf({job->pid(), grandchild}));
  ASSERT_TRUE(job->stop({.grace = std::chrono::milliseconds(200)}));
  EXPECT_FALSE(job->programRunning());
  EXPECT_FALSE(processAlive(grandchild));
  EXPECT_TRUE(job->processIds().empty());
}

TEST(IntegrationJobWin32Test, ClosingTheJobEndsEverythingInIt) {
  ScopedTempDir temp;
  childAs(temp, "sleep");
  unsigned long grandchild = 0;
  unsigned long child = 0;
  {
    auto job = IntegrationJob::start(startOf(temp, "tree"));
    ASSERT_TRUE(job) << job.error().message();
    grandchild = std::stoul(readOutput(job->takeOutput().get(), 1));
    child = job->pid();
  }
  for (int i = 0; i < 500 && (processAlive(child) || processAlive(grandchild));
       ++i) {
    ::Sleep(10);
  }
  EXPECT_FALSE(processAlive(child));
  EXPECT_FALSE(processAlive(grandchild));
}

TEST(IntegrationJobWin32Test, ALeftoverJobIsFoundByItsNameAndEnded) {
  ScopedTempDir temp;
  const JobStart start = startOf(temp, "sleep");
  EXPECT_EQ(endLeftoverJob(start.name, std::chrono::milliseconds(1000)), false);
  auto job = IntegrationJob::start(start);
  ASSERT_TRUE(job) << job.error().message();
  const auto ended =
      endLeftoverJob(start.name, std::chrono::milliseconds(5000));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(job->programRunning());

  // A new start under the same name while the old job is still open ends
  // what ran in it and takes the name over.
  auto first = IntegrationJob::start(start);
  ASSERT_TRUE(first) << first.error().message();
  auto second = IntegrationJob::start(start);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(first->programRunning());
  EXPECT_TRUE(second->programRunning());
  EXPECT_TRUE(second->stop({.grace = std::chrono::milliseconds(100)}));
}

TEST(IntegrationJobWin32Test, NoProcessBreaksAway) {
  ScopedTempDir temp;
  auto job = IntegrationJob::start(startOf(temp, "breakaway"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(readOutput(job->takeOutput().get()),
            std::to_string(ERROR_ACCESS_DENIED) + "\r\n");
}

TEST(IntegrationJobWin32Test, TheJobTakesItsLimits) {
  ScopedTempDir temp;
  JobStart start = startOf(temp, "sleep");
  start.limits.processes = 4;
  start.limits.memoryBytes = std::uint64_t{256} * 1024 * 1024;
  auto job = IntegrationJob::start(start);
  ASSERT_TRUE(job) << job.error().message();
  const HANDLE opened =
      ::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, jobName(start.name).c_str());
  ASSERT_NE(opened, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ASSERT_TRUE(::QueryInformationJobObject(opened,
                                          JobObjectExtendedLimitInformation,
                                          &limits, sizeof limits, nullptr));
  ::CloseHandle(opened);
  EXPECT_TRUE(job->stop({.grace = std::chrono::milliseconds(100)}));
  const DWORD flags = limits.BasicLimitInformation.LimitFlags;
  if (flags == 0) GTEST_SKIP() << "the job's limits are not told back here";
  EXPECT_NE(flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 0u);
  EXPECT_EQ(limits.BasicLimitInformation.ActiveProcessLimit, 4u);
  EXPECT_EQ(limits.JobMemoryLimit, SIZE_T{256} * 1024 * 1024);
}

TEST(IntegrationJobWin32Test, AProgramThatCannotStartLeavesNothing) {
  ScopedTempDir temp;
  JobStart start = startOf(temp, "sleep");
  start.program = temp.path() / "missing.exe";
  const auto job = IntegrationJob::start(start);
  ASSERT_FALSE(job);
  EXPECT_THAT(job.error().message(), HasSubstr("starting"));
}

TEST(IntegrationJobWin32Test, TheIdentityIsTheServiceAccountSidOfItsName) {
  // The SID of Windows' own service account NT SERVICE\TrustedInstaller.
  EXPECT_EQ(serviceSid("TrustedInstaller"),
            "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(integrationSid("x"), serviceSid("installer-service-x"));
  EXPECT_NE(integrationSid("x"), integrationSid("y"));
  EXPECT_EQ(integrationSid("x"), integrationSid("X"));
}

TEST(IntegrationJobWin32Test, AFolderGrantsTheIntegrationItsRights) {
  ScopedTempDir temp;
  fs::create_directory(temp.path() / "data");
  const auto granted = grantIntegrationFolder(temp.path() / "data", "tarko");
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_FALSE(grantIntegrationFolder(temp.path() / "missing", "tarko"));
}

}  // namespace
}  // namespace vorlo::service
