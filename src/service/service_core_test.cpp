// The installer service's building blocks without a server: the order of
// version names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "service/durable_file.h"
#include "service/installer_service.h"
#include "service/manifest.h"
#include "service/output_log.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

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
