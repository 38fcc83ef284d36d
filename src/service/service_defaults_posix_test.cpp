// The service's defaults on POSIX: its root and store below
// /var/lib/installer-service, its log on standard error, the launcher's
// pipe a descriptor and no stop event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service_defaults.h"

namespace vorlo::service {
namespace {

using ::testing::HasSubstr;

TEST(ServiceDefaultsPosixTest, TheRootLiesInVarLib) {
  const ServiceDefaults& defaults = serviceDefaults();
  EXPECT_EQ(defaults.root, "/var/lib/installer-service");
  EXPECT_EQ(defaults.store, "/var/lib/installer-service/store");
  EXPECT_EQ(serviceLogFile(defaults.root), std::nullopt);
  EXPECT_EQ(defaults.largestNotifyHandle, 1023u);
  EXPECT_FALSE(defaults.stopEvent);
  EXPECT_THAT(defaults.launcherUsage, HasSubstr("on descriptor N"));
}

}  // namespace
}  // namespace vorlo::service
