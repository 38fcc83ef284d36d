// The service's defaults on Windows: its root under %ProgramData%, the
// store and the log file in it, and the launcher's stop event. Runs under
// Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <filesystem>

#include "service/service_defaults.h"

namespace vorlo::service {
namespace {

using ::testing::HasSubstr;

TEST(ServiceDefaultsWin32Test, TheRootLiesInProgramData) {
  const ServiceDefaults& defaults = serviceDefaults();
  const wchar_t* programData = ::_wgetenv(L"ProgramData");
  ASSERT_NE(programData, nullptr);
  EXPECT_EQ(defaults.root, std::filesystem::path(programData) / L"Vorlo" /
                               L"installer-service");
  EXPECT_EQ(defaults.store, defaults.root / L"store");
  EXPECT_EQ(serviceLogFile(defaults.root),
            defaults.root / L"installer-service.log");
  EXPECT_TRUE(defaults.stopEvent);
  EXPECT_THAT(defaults.launcherUsage, HasSubstr("--stop-event E"));
  EXPECT_THAT(defaults.rootUsage,
              HasSubstr("%ProgramData%\\Vorlo\\installer-service"));
}

}  // namespace
}  // namespace vorlo::service
