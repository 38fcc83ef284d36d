// The user ids of the integrations: the configured range, one id each kept
// across runs, and handing an integration its directory.
#include "service/run/integration_users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

TEST(IntegrationUsersTest, ReadsARange) {
  struct Case {
    std::string text;
    bool valid;
    uid_t first = 0;
    uid_t last = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"60100-60999", true, 60100, 60999},
           {"5-5", true, 5, 5},
           {"9-5", false},
           {"0-5", false},
           {"5", false},
           {"5-", false},
           {"-5", false},
           {"5-4294967295", false},
           {"a-b", false},
           {" 5-6", false},
       }) {
    const auto range = parseIdRange(c.text);
    ASSERT_EQ(range.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(range->first, c.first) << c.text;
      EXPECT_EQ(range->last, c.last) << c.text;
    }
  }
}

class IntegrationUsersRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand out ids";
  }
  ScopedTempDir temp_;
};

TEST_F(IntegrationUsersRootTest, OneIdEachKeptAndTheMachinesSkipped) {
  const fs::path integrations = temp_.path();
  // 65534 is nobody's: skipped.
  const IdRange range{65534, 65536};
  const auto pay = integrationId(integrations, "pay", range);
  const auto scan = integrationId(integrations, "scan", range);
  ASSERT_TRUE(pay && scan);
  EXPECT_EQ(*pay, 65535u);
  EXPECT_EQ(*scan, 65536u);
  EXPECT_EQ(integrationId(integrations, "pay", range).value(), *pay);
  EXPECT_FALSE(integrationId(integrations, "third", range));
  struct stat info {};
  ASSERT_EQ(::stat((integrations / "pay").c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, *pay);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  // Removing an integration's directory frees its id.
  fs::remove(integrations / "pay");
  EXPECT_EQ(integrationId(integrations, "third", range).value(), 65535u);
}

TEST_F(IntegrationUsersRootTest, HandsOverOnlyWhatTheServicePlaced) {
  const fs::path directory = temp_.path() / "v1.0.0";
  fs::create_directories(directory / "logs");
  writeFile(directory / "config.json", "{}");
  fs::permissions(directory / "config.json", fs::perms(0644));
  // A file with a second name elsewhere and a link: not handed over.
  writeFile(temp_.path() / "outside", "x");
  fs::create_hard_link(temp_.path() / "outside", directory / "hard");
  fs::create_symlink(temp_.path() / "outside", directory / "soft");
  const uid_t id = 65000;
  ASSERT_TRUE(giveToIntegration(directory, id));
  struct stat info {};
  for (const char* own : {"", "logs", "config.json"}) {
    ASSERT_EQ(::lstat((directory / own).c_str(), &info), 0) << own;
    EXPECT_EQ(info.st_uid, id) << own;
    EXPECT_EQ(info.st_mode & 077, 0u) << own;
  }
  ASSERT_EQ(::stat((temp_.path() / "outside").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

}  // namespace
}  // namespace vorlo::service
