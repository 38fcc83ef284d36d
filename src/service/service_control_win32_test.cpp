// How the service is asked to stop and reports to its launcher on Windows:
// the launcher's event ends the wait, the service's own hand-over and
// release do, the notices reach the launcher's pipe, and neither handle is
// left inheritable. Runs under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "service/service_control.h"

namespace vorlo::service {
namespace {

using ::testing::HasSubstr;
using Cause = StopRequest::Cause;

std::uintptr_t valueOf(HANDLE handle) {
  return static_cast<std::uintptr_t>(reinterpret_cast<ULONG_PTR>(handle));
}

bool inheritable(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

// The launcher's ends: the pipe's read end and the stop event, and the ends
// it passes on, made inheritable as the launcher makes them.
struct Launcher {
  Launcher() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ::CreatePipe(&notices, &passedPipe, &inherit, 0);
    stop = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  }
  ~Launcher() {
    ::CloseHandle(notices);
    ::CloseHandle(stop);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  // The service's own copy of the event, as inheritance gives it.
  HANDLE passedEvent() const {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), stop, ::GetCurrentProcess(), &copy,
                      0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
  }
  std::string read(std::size_t size) const {
    std::string text(size, '\0');
    DWORD got = 0;
    ::ReadFile(notices, text.data(), static_cast<DWORD>(size), &got, nullptr);
    text.resize(got);
    return text;
  }
  HANDLE notices = nullptr;
  HANDLE passedPipe = nullptr;  // owned by the service's control once taken
  HANDLE stop = nullptr;
};

TEST(ServiceControlWin32Test, TheLauncherStopsAndHearsTheNotices) {
  Launcher launcher;
  const HANDLE event = launcher.passedEvent();
  auto control =
      ServiceControl::take(valueOf(launcher.passedPipe), valueOf(event));
  ASSERT_TRUE(control) << control.error().message();
  EXPECT_TRUE(control->launched());
  EXPECT_FALSE(inheritable(launcher.passedPipe));
  EXPECT_FALSE(inheritable(event));

  ASSERT_TRUE(control->notify("ready"));
  EXPECT_EQ(launcher.read(6), "ready\n");
  ASSERT_TRUE(control->notify("update v1.2.3"));
  EXPECT_EQ(launcher.read(14), "update v1.2.3\n");

  EXPECT_FALSE(control->stopPending());
  ::SetEvent(launcher.stop);
  EXPECT_TRUE(control->stopPending());
  // A stop that comes with a hand-over wins.
  control->requestUpdate();
  const StopRequest request = control->wait();
  EXPECT_EQ(request.cause, Cause::kStop);
  EXPECT_EQ(request.by, "the launcher's request");
}

TEST(ServiceControlWin32Test, TheServiceEndsItsOwnWait) {
  auto control = ServiceControl::take(std::nullopt, std::nullopt);
  ASSERT_TRUE(control) << control.error().message();
  EXPECT_FALSE(control->launched());
  EXPECT_TRUE(control->notify("ready"));
  EXPECT_FALSE(control->stopPending());

  // From another thread, as the front end's reply to "update" asks.
  std::thread asking([&control] { control->requestUpdate(); });
  EXPECT_EQ(control->wait().cause, Cause::kUpdate);
  asking.join();
  // A release that comes before the wait is kept for it.
  control->release();
  EXPECT_EQ(control->wait().cause, Cause::kReleased);
}

TEST(ServiceControlWin32Test, AHandleThatIsNoneIsRefused) {
  const auto control = ServiceControl::take(std::uintptr_t{0x7ffc}, {});
  ASSERT_FALSE(control);
  EXPECT_THAT(control.error().message(), HasSubstr("--notify-fd: "));
}

}  // namespace
}  // namespace vorlo::service
