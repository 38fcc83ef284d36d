// The launcher's child on Windows: its notices through the pipe, a stop it
// is asked for by the event, its end when the launcher's handle of its job
// closes, its arguments as given and its lines in the launcher's log. Runs
// under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/standard_error_log.h"
#include "service/launch/service_child.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

using std::chrono::milliseconds;

std::filesystem::path standIn() {
  return vorlo::test::builtProgram("service_child_test_program.exe");
}

// The notices up to the pipe's end, or up to `bound`.
std::string readAll(ServiceChild& child, milliseconds bound) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    const auto got = child.readNotices(milliseconds(100));
    if (!got) break;
    text += *got;
  }
  return text;
}

TEST(ServiceChildWin32Test, ReportsThroughThePipeAndStopsWhenAsked) {
  auto child = ServiceChild::start(
      standIn(), {"ready", "with space", "quote\"d", "back\\slash\\"});
  ASSERT_TRUE(child) << child.error().message();
  std::string notices;
  while (notices.find('\n') == std::string::npos) {
    const auto got = child->readNotices(milliseconds(30000));
    ASSERT_TRUE(got);
    notices += *got;
  }
  EXPECT_EQ(notices, "ready [with space] [quote\"d] [back\\slash\\]\n");
  EXPECT_EQ(child->readNotices(milliseconds(0)), std::string());
  child->askToStop();
  EXPECT_EQ(readAll(*child, milliseconds(30000)), "stopping\n");
  EXPECT_EQ(child->waitEnd(milliseconds(30000)), 0u);
}

TEST(ServiceChildWin32Test, AChildThatEndsAtOnceClosesItsPipe) {
  auto child = ServiceChild::start(standIn(), {"silent"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->waitEnd(milliseconds(30000)), 7u);
  EXPECT_EQ(readAll(*child, milliseconds(30000)), "");
}

TEST(ServiceChildWin32Test, AKilledChildEnds) {
  auto child = ServiceChild::start(standIn(), {"stubborn"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_THAT(*child->readNotices(milliseconds(30000)),
              ::testing::StartsWith("ready"));
  child->askToStop();
  EXPECT_EQ(child->waitEnd(milliseconds(200)), std::nullopt);
  child->kill();
  EXPECT_TRUE(child->waitEnd(milliseconds(30000)));
}

TEST(ServiceChildWin32Test, TheChildEndsWithTheLaunchersHandleOfItsJob) {
  unsigned long pid = 0;
  {
    auto child = ServiceChild::start(standIn(), {"stubborn"});
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->readNotices(milliseconds(30000)));
    pid = child->pid();
  }
  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    ::CloseHandle(process);
  }
}

// As the service of the service control manager: the launcher has no
// standard output, and its standard error is the rotated service log. What
// the service writes to either reaches the log.
TEST(ServiceChildWin32Test, TheServicesLinesReachTheLaunchersLog) {
  vorlo::test::ScopedTempDir temp;
  const std::filesystem::path file = temp.path() / "service.log";
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  struct Restore {
    HANDLE output;
    ~Restore() { ::SetStdHandle(STD_OUTPUT_HANDLE, output); }
  } restore{output};
  {
    auto log = platform::StandardErrorLog::start(file, {});
    ASSERT_TRUE(log) << log.error().message();
    auto child = ServiceChild::start(standIn(), {"talk"});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(child->waitEnd(milliseconds(30000)), 0u);
  }
  EXPECT_EQ(vorlo::test::readFile(file),
            "to standard output\nto standard error\n");
}

TEST(ServiceChildWin32Test, AProgramThatCannotStartIsAnError) {
  const auto child = ServiceChild::start("Z:\\no\\such\\program.exe", {});
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error().message(), ::testing::HasSubstr("starting"));
}

}  // namespace
}  // namespace vorlo::service
