// installer-service.exe as its launcher runs it on Windows: started with
// the launcher's pipe and stop event, it reports "ready", serves "info"
// over HTTPS on loopback, lets in only the callers its caller check allows,
// writes its log to the rotated file in its root, and ends when the event is
// set. Runs under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "service/launch/service_child.h"
#include "test_certificate.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// The service started as the launcher starts it, in a root of its own.
class ServiceUnderTest {
 public:
  explicit ServiceUnderTest(const std::vector<std::string>& more) {
    EXPECT_TRUE(test::TestCertificate().write(dir_.path() / "cert.pem",
                                              dir_.path() / "key.pem"));
    std::filesystem::create_directories(dir_.path() / "store");
    std::vector<std::string> args = {
        "--cert",       platform::pathToUtf8(dir_.path() / "cert.pem"),
        "--key",        platform::pathToUtf8(dir_.path() / "key.pem"),
        "--root",       platform::pathToUtf8(root()),
        "--store",      platform::pathToUtf8(dir_.path() / "store"),
        "--listen",     "127.0.0.1",
        "--port",       "0",
        "--ready-file", platform::pathToUtf8(dir_.path() / "ready")};
    args.insert(args.end(), more.begin(), more.end());
    // The service writes its log to the standard error its launcher gives
    // it: the launcher's log file, as under the service control manager.
    const HANDLE log = ::CreateFileW(
        logFile().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(log, INVALID_HANDLE_VALUE);
    const HANDLE ownError = ::GetStdHandle(STD_ERROR_HANDLE);
    const HANDLE ownOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, log);
    ::SetStdHandle(STD_OUTPUT_HANDLE, log);
    auto started =
        ServiceChild::start(test::builtProgram("installer-service.exe"), args);
    ::SetStdHandle(STD_ERROR_HANDLE, ownError);
    ::SetStdHandle(STD_OUTPUT_HANDLE, ownOutput);
    ::CloseHandle(log);
    EXPECT_TRUE(started) << started.error().message();
    if (started) child_.emplace(std::move(*started));
  }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path logFile() const { return dir_.path() / "launcher.log"; }
  ServiceChild& child() { return *child_; }
  bool started() const { return child_.has_value(); }

  // The notices up to the first line's end, or what came within 60 s.
  std::string firstNotice() {
    std::string notices;
    const auto until = std::chrono::steady_clock::now() + milliseconds(60000);
    while (notices.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      const auto got = child_->readNotices(milliseconds(1000));
      if (!got) break;
      notices += *got;
    }
    return notices;
  }
  int port() const { return std::stoi(test::readFile(dir_.path() / "ready")); }
  std::string log() const { return test::readFile(logFile()); }
  // A service its launcher runs keeps no log file of its own.
  bool ownLogFile() const {
    return std::filesystem::exists(root() / "installer-service.log");
  }

 private:
  test::ScopedTempDir dir_;
  std::optional<ServiceChild> child_;
};

httplib::Result info(int port) {
  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(30, 0);
  return client.Get("/api/v1/info");
}

TEST(ServiceWin32Test, ServesInfoAndStopsWhenTheLauncherAsks) {
  ServiceUnderTest service({"--allow-group", "Everyone"});
  ASSERT_TRUE(service.started());
  ASSERT_EQ(service.firstNotice(), "ready\n");
  const auto reply = info(service.port());
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, HasSubstr("\"version\":\"v1.0.0\""));

  service.child().askToStop();
  EXPECT_EQ(service.child().waitEnd(milliseconds(60000)), 0u);
  const std::string log = service.log();
  EXPECT_THAT(log, HasSubstr("installer-service v1.0.0 listening on port " +
                             std::to_string(service.port())));
  EXPECT_THAT(log, HasSubstr("GET /api/v1/info 200"));
  EXPECT_THAT(log, HasSubstr("stopping on the launcher's request"));
  EXPECT_THAT(log, HasSubstr("stopped"));
  EXPECT_FALSE(service.ownLogFile());
}

TEST(ServiceWin32Test, ACallerTheCheckCannotPlaceIsRefusedWithoutEveryone) {
  ServiceUnderTest service({});
  ASSERT_TRUE(service.started());
  ASSERT_EQ(service.firstNotice(), "ready\n");
  // This process runs elevated under Wine (its user holds Administrators):
  // it is let in where the check finds it as the owner of its connection,
  // and refused where that cannot be found.
  const auto reply = info(service.port());
  service.child().askToStop();
  EXPECT_EQ(service.child().waitEnd(milliseconds(60000)), 0u);
  const std::string log = service.log();
  if (reply) {
    EXPECT_EQ(reply->status, 200);
  } else {
    EXPECT_THAT(log, HasSubstr("closing a connection of peers without a "
                               "known owner (127.0.0.1 "));
    EXPECT_THAT(log, HasSubstr("): the process at its other end is not known"));
  }
}

TEST(ServiceWin32Test, AnUnknownGroupEndsTheStart) {
  ServiceUnderTest service({"--allow-group", "no-such-group-of-tills"});
  ASSERT_TRUE(service.started());
  EXPECT_EQ(service.child().waitEnd(milliseconds(60000)), 2u);
  EXPECT_THAT(service.log(), HasSubstr("--allow-group: there is no group "
                                       "no-such-group-of-tills"));
}

}  // namespace
}  // namespace vorlo::service
