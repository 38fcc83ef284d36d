// The launcher's child on Windows: its notices through the pipe, a stop it
// is asked for by the event, its end when the launcher's handle of its job
// closes, and its arguments as given. Runs under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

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

TEST(ServiceChildWin32Test, AProgramThatCannotStartIsAnError) {
  const auto child = ServiceChild::start("Z:\\no\\such\\program.exe", {});
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error().message(), ::testing::HasSubstr("starting"));
}

}  // namespace
}  // namespace vorlo::service
