// A real service of Windows' service control manager (Wine's in CI): the
// probe program registered, started, watched through its pending start,
// running and pending stop, and stopped, its exit status becoming the
// service's exit code.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_service.h"
#include "platform/utf16.h"
#include "service_handle_win32.h"
#include "test_support.h"

namespace vorlo::platform {
namespace {

using namespace std::chrono_literals;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::ServiceHandle;
namespace fs = std::filesystem;

SERVICE_STATUS_PROCESS query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<BYTE*>(&status),
                                   sizeof status, &needed))
      << windowsErrorText(GetLastError());
  return status;
}

// Polls the service until `done` holds (or 30 s pass), gathering the
// checkpoints it reported in `state` meanwhile.
template <typename Done>
SERVICE_STATUS_PROCESS watch(SC_HANDLE service, DWORD state,
                             std::vector<DWORD>& checkpoints, Done done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (true) {
    const SERVICE_STATUS_PROCESS status = query(service);
    if (status.dwCurrentState == state &&
        (checkpoints.empty() || checkpoints.back() != status.dwCheckPoint)) {
      checkpoints.push_back(status.dwCheckPoint);
    }
    if (done(status) || std::chrono::steady_clock::now() > until) {
      return status;
    }
    std::this_thread::sleep_for(5ms);
  }
}

void waitForLine(const fs::path& file, const std::string& line) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (readFile(file).find(line + "\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
}

struct ExitCase {
  int status;
  DWORD win32ExitCode;
  DWORD specificExitCode;
};

class ControlManagerTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ControlManagerTest, ReportsItsStartAndStopAndEndsWithItsStatus) {
  const ExitCase exit = GetParam();
  ScopedTempDir dir;
  const fs::path notes = dir.path() / "probe.txt";
  const std::string name = "vorlo-probe-" +
                           std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(exit.status);
  const std::wstring wideName = wideFromUtf8(name);
  const std::wstring command =
      L"\"" +
      vorlo::test::builtProgram("src/platform/system_service_probe.exe")
          .wstring() +
      L"\" " + wideName + L" \"" + notes.wstring() + L"\" " +
      std::to_wstring(exit.status);

  const ServiceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(manager.get(), nullptr) << windowsErrorText(GetLastError());
  const ServiceHandle service(CreateServiceW(
      manager.get(), wideName.c_str(), wideName.c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_NE(service.get(), nullptr) << windowsErrorText(GetLastError());
  struct Remove {
    SC_HANDLE service;
    ~Remove() { DeleteService(service); }
  } remove{service.get()};

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr))
      << windowsErrorText(GetLastError());
  waitForLine(notes, "service");

  // The start is pending, taking no control, its checkpoint moving on,
  // until the probe says it runs.
  std::vector<DWORD> starting;
  SERVICE_STATUS_PROCESS status = watch(
      service.get(), SERVICE_START_PENDING, starting,
      [&](const SERVICE_STATUS_PROCESS&) { return starting.size() >= 3; });
  EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(status.dwControlsAccepted, 0U);
  EXPECT_GT(status.dwWaitHint, 0U);
  EXPECT_GE(starting.size(), 3U);
  for (std::size_t i = 1; i < starting.size(); ++i) {
    EXPECT_GT(starting[i], starting[i - 1]);
  }
  vorlo::test::writeFile(fs::path(notes) += ".start", "");
  std::vector<DWORD> none;
  status = watch(service.get(), SERVICE_RUNNING, none,
                 [](const SERVICE_STATUS_PROCESS& s) {
                   return s.dwCurrentState != SERVICE_START_PENDING;
                 });
  ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(
      status.dwControlsAccepted,
      static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN));
  EXPECT_NE(status.dwProcessId, 0U);

  // A stop reaches the body, and stays pending with its checkpoint moving
  // on until the body returns.
  SERVICE_STATUS stopStatus{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stopStatus))
      << windowsErrorText(GetLastError());
  waitForLine(notes, "stopping");
  std::vector<DWORD> stopping;
  status = watch(
      service.get(), SERVICE_STOP_PENDING, stopping,
      [&](const SERVICE_STATUS_PROCESS&) { return stopping.size() >= 3; });
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(status.dwControlsAccepted, 0U);
  EXPECT_GE(stopping.size(), 3U);
  vorlo::test::writeFile(fs::path(notes) += ".stop", "");
  status = watch(service.get(), SERVICE_STOPPED, none,
                 [](const SERVICE_STATUS_PROCESS& s) {
                   return s.dwCurrentState == SERVICE_STOPPED;
                 });
  ASSERT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, exit.win32ExitCode);
  EXPECT_EQ(status.dwServiceSpecificExitCode, exit.specificExitCode);

  EXPECT_EQ(readFile(fs::path(notes) += ".stderr"),
            "the probe's standard error\n");
  const std::string written = readFile(notes);
  EXPECT_NE(written.find("log recovery actions set: started again 7000 ms "
                         "after every failure\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("log stop requested by the service control manager\n"
                         "stopping\nending with " +
                         std::to_string(exit.status) + "\n"),
            std::string::npos)
      << written;

  // Where the control manager keeps them (Windows; Wine drops them), the
  // recovery actions are a restart after the delay, a day's reset period,
  // and apply to a failed stop too.
  alignas(SERVICE_FAILURE_ACTIONSW) BYTE buffer[512];
  DWORD needed = 0;
  if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                           buffer, sizeof buffer, &needed)) {
    const auto& actions =
        *reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer);
    EXPECT_EQ(actions.dwResetPeriod, 86400U);
    ASSERT_EQ(actions.cActions, 1U);
    EXPECT_EQ(actions.lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions.lpsaActions[0].Delay, 7000U);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ExitStatus, ControlManagerTest,
    ::testing::Values(ExitCase{0, NO_ERROR, 0},
                      ExitCase{3, ERROR_SERVICE_SPECIFIC_ERROR, 3}));

TEST(ControlManager, TheProbeStartedByHandRunsInTheForeground) {
  ScopedTempDir dir;
  const fs::path notes = dir.path() / "probe.txt";
  std::wstring command =
      L"\"" +
      vorlo::test::builtProgram("src/platform/system_service_probe.exe")
          .wstring() +
      L"\" vorlo-probe-foreground \"" + notes.wstring() + L"\" 4";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                             0, nullptr, nullptr, &startup, &process))
      << windowsErrorText(GetLastError());
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(exitCode, 4U);
  EXPECT_EQ(readFile(notes), "foreground\n");
}

}  // namespace
}  // namespace vorlo::platform
