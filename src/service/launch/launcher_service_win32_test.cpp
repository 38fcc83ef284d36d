// installer-service-launcher.exe as a service of the service control manager
// (Wine's in CI), with a stand-in of the service: the root made private and
// the log kept there, the start over while it waits for the certificate,
// the stand-in started once the certificate is there and its lines in the
// log, a stop that ends both with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/utf16.h"
#include "service_handle_win32.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::ServiceHandle;

DWORD stateOf(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Waits up to 30 s for `done`.
template <typename Done>
bool within30s(Done done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(LauncherAsService, WaitsForItsCertificateAsAStartedServiceAndStops) {
  ScopedTempDir temp;
  const fs::path bin = temp.path() / "bin";
  const fs::path root = temp.path() / "root";
  fs::create_directories(bin);
  fs::copy_file(vorlo::test::builtProgram("installer-service-launcher.exe"),
                bin / "installer-service-launcher.exe");
  fs::copy_file(vorlo::test::builtProgram("service_child_test_program.exe"),
                bin / "installer-service.exe");
  const fs::path log = root / "logs" / "service.log";
  const fs::path cert = root / "cert.pem";
  const std::wstring command =
      L"\"" + (bin / "installer-service-launcher.exe").wstring() +
      L"\" --private-dir \"" + root.wstring() + L"\" --log-file \"" +
      log.wstring() + L"\" --wait-for \"" + cert.wstring() + L"\" -- \"" +
      (bin / "installer-service.exe").wstring() + L"\" ready-talking";
  // The launcher registers as installer-service; a prefix holds one.
  const ServiceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(manager.get(), nullptr);
  if (const ServiceHandle left(OpenServiceW(manager.get(), L"installer-service",
                                            SERVICE_ALL_ACCESS));
      left.get() != nullptr) {
    DeleteService(left.get());
  }
  const ServiceHandle service(CreateServiceW(
      manager.get(), L"installer-service", L"Vorlo installer service",
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr,
      nullptr));
  ASSERT_NE(service.get(), nullptr)
      << platform::windowsErrorText(GetLastError());
  struct Remove {
    SC_HANDLE service;
    ~Remove() { DeleteService(service); }
  } remove{service.get()};

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr))
      << platform::windowsErrorText(GetLastError());
  // Without its certificate the service counts as started, and says why it
  // does not serve yet.
  EXPECT_TRUE(within30s(
      [&] { return stateOf(service.get()) != SERVICE_START_PENDING; }));
  EXPECT_EQ(stateOf(service.get()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(within30s([&] {
    return readFile(log).find("waiting for " + platform::pathToUtf8(cert)) !=
           std::string::npos;
  })) << readFile(log);
  vorlo::test::writeFile(cert, "");
  EXPECT_TRUE(within30s([&] {
    return readFile(log).find("found what it waited for") != std::string::npos;
  })) << readFile(log);
  // The service has no standard output of its own there: both of the
  // stand-in's lines reach the log.
  EXPECT_TRUE(within30s([&] {
    const std::string written = readFile(log);
    return written.find("to standard output\n") != std::string::npos &&
           written.find("to standard error\n") != std::string::npos;
  })) << readFile(log);

  SERVICE_STATUS stopped{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stopped))
      << platform::windowsErrorText(GetLastError());
  EXPECT_TRUE(
      within30s([&] { return stateOf(service.get()) == SERVICE_STOPPED; }));
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service.get(), &status));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  const std::string written = readFile(log);
  EXPECT_THAT(written, HasSubstr("installer-service-launcher: recovery "
                                 "actions set: started again 5000 ms after "
                                 "every failure\n"));
  EXPECT_THAT(written, HasSubstr("installer-service-launcher: stop requested "
                                 "by the service control manager\n"));
}

}  // namespace
}  // namespace vorlo::service
