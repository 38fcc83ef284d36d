// How the service is asked to stop and reports to its launcher on POSIX:
// SIGTERM ends the wait and is seen while pending, the service's own
// hand-over and release end it, and the notices reach the launcher's pipe,
// which the integrations do not inherit.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "service/service_control.h"

namespace vorlo::service {
namespace {

using Cause = StopRequest::Cause;

TEST(ServiceControlPosixTest, SignalsStopAndTheLauncherHearsTheNotices) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Taken before any other thread of the test starts.
  auto control =
      ServiceControl::take(static_cast<std::uintptr_t>(ends[1]), std::nullopt);
  ASSERT_TRUE(control) << control.error().message();
  EXPECT_TRUE(control->launched());
  EXPECT_EQ(::fcntl(ends[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_TRUE(control->notify("ready"));
  ASSERT_TRUE(control->notify("update v1.2.3"));
  char read[64] = {};
  EXPECT_EQ(std::string(read, static_cast<std::size_t>(
                                  ::read(ends[0], read, sizeof read))),
            "ready\nupdate v1.2.3\n");

  std::thread asking([&control] { control->requestUpdate(); });
  EXPECT_EQ(control->wait().cause, Cause::kUpdate);
  asking.join();
  control->release();
  EXPECT_EQ(control->wait().cause, Cause::kReleased);

  EXPECT_FALSE(control->stopPending());
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(control->stopPending());
  const StopRequest stop = control->wait();
  EXPECT_EQ(stop.cause, Cause::kStop);
  EXPECT_EQ(stop.by, std::string("signal ") + strsignal(SIGTERM));
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(ServiceControlPosixTest, AClosedPipeIsRefused) {
  const auto control = ServiceControl::take(std::uintptr_t{1000}, {});
  ASSERT_FALSE(control);
  EXPECT_THAT(control.error().message(), ::testing::HasSubstr("--notify-fd: "));
}

}  // namespace
}  // namespace vorlo::service
