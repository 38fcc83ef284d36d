// The installer service's building blocks without a server: the order of
// version names.
#include <gtest/gtest.h>

#include <optional>

#include "service/installer_service.h"

namespace vorlo::service {
namespace {

TEST(VersionOrderTest, ComparesByNumbers) {
  EXPECT_EQ(compareVersions("v1.10.0", "v1.9.0"), 1);
  EXPECT_EQ(compareVersions("1.2", "v1.2.0"), 0);
  EXPECT_EQ(compareVersions("v0.9.9", "v1.0.0"), -1);
  EXPECT_EQ(compareVersions("v1.0.0-beta", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("v1.2.3.4", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("vv1", "v1.0.0"), std::nullopt);
}

}  // namespace
}  // namespace vorlo::service
