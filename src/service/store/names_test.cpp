// Names of integrations, versions and the files of a build, and the order
// of versions.
#include "service/store/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlo::service {
namespace {

TEST(NamesTest, PathElements) {
  // "a..b" passes because only a leading dot is refused, and 128 bytes is exactly the longest
  // length allowed.
  for (const std::string& good :
       std::vector<std::string>{"tarko-integration", "v1.2.3", "a..b", "x y",
                                "ünïcode", std::string(128, 'a')}) {
    EXPECT_TRUE(checkPathElement(good, "name")) << good;
  }
  // The explicit length 5 keeps the zero byte inside the string; without it the text would end at
  // "nul" and be a good name. The 129 bytes are one more than the limit.
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "..", ".x", "a/b", "a\\b", "c:", "tab\tx", "del\x7f",
           std::string("nul\0x", 5), std::string(129, 'a')}) {
    EXPECT_FALSE(checkPathElement(bad, "name")) << bad;
  }
  EXPECT_TRUE(checkRelativePath("bin/run.sh"));
  // "/etc/passwd" fails because its first element, before the slash, is empty.
  for (const std::string& bad :
       std::vector<std::string>{"/etc/passwd", "bin/../x", "bin//x", "bin/",
                                "../x", "bin/.hidden"}) {
    EXPECT_FALSE(checkRelativePath(bad)) << bad;
  }
}

TEST(NamesTest, CanonicalVersions) {
  // 2147483647 is 2^31 - 1, the largest number accepted; the list below holds the next one up,
  // 2147483648.
  for (const char* good :
       {"v0.0.0", "v1.4.0", "v10.20.30", "v2147483647.0.1"}) {
    EXPECT_TRUE(isCanonicalVersion(good)) << good;
  }
  for (const char* bad :
       {"1.4.0", "v1.5", "v01.4.0", "v1.04.0", "v1.4.00", "v1.4.0.1", "V1.4.0",
        "v1.4.0-beta", "v2147483648.0.0", "v1..0", "v-1.0.0", "v", ""}) {
    EXPECT_FALSE(isCanonicalVersion(bad)) << bad;
  }
}

TEST(VersionOrderTest, ComparesByNumbers) {
  EXPECT_EQ(compareVersions("v1.10.0", "v1.9.0"), 1);
  // Equal although spelled differently: the "v" is optional and the missing patch number counts as
  // 0.
  EXPECT_EQ(compareVersions("1.2", "v1.2.0"), 0);
  EXPECT_EQ(compareVersions("v0.9.9", "v1.0.0"), -1);
  EXPECT_EQ(compareVersions("v1.0.0-beta", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("v1.2.3.4", "v1.0.0"), std::nullopt);
  // Only one "v" is stripped, which leaves "v1", and that is not a number.
  EXPECT_EQ(compareVersions("vv1", "v1.0.0"), std::nullopt);
}

}  // namespace
}  // namespace vorlo::service
