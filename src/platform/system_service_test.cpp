// A program that no service manager started runs its body in the foreground
// on every system: the body's status is the result, and nothing asks it to
// stop. (Windows' service control manager itself: system_service_win32_test.)
#include "platform/system_service.h"

#include <gtest/gtest.h>

namespace vorlo::platform {
namespace {

TEST(SystemService, StartedByHandRunsTheBodyInTheForeground) {
  for (const int status : {0, 3}) {
    bool stopped = false;
    ServiceMode seen = ServiceMode::kSystemService;
    const int result = runAsSystemService(
        SystemServiceSettings{.name = "vorlo-test-foreground"},
        [&](ServiceStatus& service) {
          seen = service.mode();
          service.running();
          return status;
        },
        [&] { stopped = true; });
    EXPECT_EQ(result, status);
    EXPECT_EQ(seen, ServiceMode::kForeground);
    EXPECT_FALSE(stopped);
  }
}

}  // namespace
}  // namespace vorlo::platform
