// The service's supervision of its integrations: the restart delays, and
// restarts driven by the service's clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/core/installer_service.h"
#include "service/store/manifest.h"
#include "service/store/state_file.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

TEST(RestartDelayTest, DoublesToTheLongestAndResetsAfterALongRun) {
  using std::chrono::milliseconds;
  const RestartPolicy policy;  // 1 s doubling to 60 s, reset after 60 s
  struct Case {
    long previous, ran, next;
  };
  for (const Case& c : std::vector<Case>{{0, 10, 1000},
                                         {1000, 10, 2000},
                                         {2000, 59999, 4000},
                                         {32000, 10, 60000},
                                         {60000, 10, 60000},
                                         {60000, 60000, 1000}}) {
    EXPECT_EQ(
        nextRestartDelay(policy, milliseconds(c.previous), milliseconds(c.ran)),
        milliseconds(c.next))
        << c.previous << " " << c.ran;
  }
}

// An integration that ends on its own is started again after its delay,
// measured on the service's clock (driven here, so nothing sleeps for the
// delays); "stop" cancels a pending restart.
TEST(SupervisionTest, RestartsWithGrowingDelayAndStopCancels) {
  ScopedTempDir temp;
  const fs::path store = temp.path() / "store";
  fs::create_directories(store / "quick/v1.0.0");
  const std::string script = "#!/bin/sh\necho ran\n";
  writeFile(store / "quick/v1.0.0/run.sh", script);
  writeFile(
      store / "quick/v1.0.0/manifest.json",
      R"({"binary":"run.sh","files":{"run.sh":")" + sha256Hex(script) + "\"}}");
  test::ManualClock clock;
  auto& now = clock.steadyTime;
  ServiceSettings settings;
  settings.root = temp.path() / "root";
  settings.store = store;
  settings.clock = clock;
  auto service = InstallerService::open(settings);
  ASSERT_TRUE(service) << service.error().message();
  InstallerService& installer = **service;
  InstallerRequest request;
  request.Entity = "quick";
  request.Version = "v1.0.0";
  ASSERT_EQ(installer.action("download", request).status, 200);
  ASSERT_EQ(installer.action("install", request).status, 200);
  ASSERT_EQ(installer.action("start", request).status, 200);

  const auto status = [&installer] {
    return (*installer.info().data->Integrations)[0]->Status;
  };
  const auto restarts = [&] {
    return parseState(readFile(settings.root / "state.json"))
        ->entries.at("quick")
        .restarts;
  };
  // Waits (without a time limit of its own) until the program has ended
  // and the service has noticed.
  const auto noticeEnd = [&] {
    while (status() == "running") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    installer.supervise();
  };
  using std::chrono::milliseconds;
  for (const long delay : {1000L, 2000L, 4000L}) {
    SCOPED_TRACE(delay);
    noticeEnd();
    const long before = static_cast<long>(restarts());
    EXPECT_EQ(status(), "stopped");
    now += milliseconds(delay - 1);
    installer.supervise();
    EXPECT_EQ(restarts(), before);
    now += milliseconds(1);
    installer.supervise();
    EXPECT_EQ(restarts(), before + 1);
  }
  noticeEnd();
  ASSERT_EQ(installer.action("stop", request).status, 200);
  now += milliseconds(3600000);
  installer.supervise();
  EXPECT_EQ(restarts(), 3);
  EXPECT_EQ(status(), "stopped");
  EXPECT_THAT(
      readFile(settings.root / "integrations/quick/v1.0.0/logs/output.log"),
      HasSubstr("ran\nran\nran\nran\n"));
}

}  // namespace
}  // namespace vorlo::service
