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
  // An id being given to another integration meanwhile is not found.
  fs::remove(integrations / "third");
  EXPECT_EQ(findIntegrationId(integrations, "fourth", range).value().id,
            65535u);
  EXPECT_FALSE(findIntegrationId(integrations, "fourth", range, {65535}));
}

// The program files become root's and read-only, whatever the integration
// did to them; only its logs become its own, and nothing is followed.
TEST_F(IntegrationUsersRootTest, ClosesProgramFilesAndGivesOnlyTheLogs) {
  const fs::path directory = temp_.path() / "v1.0.0";
  fs::create_directories(directory / "logs");
  fs::create_directories(directory / "lib");
  writeFile(directory / "run.sh", "#!/bin/sh\n");
  fs::permissions(directory / "run.sh", fs::perms(0777));
  writeFile(directory / "lib" / "data.txt", "x");
  writeFile(directory / "logs" / "old.log", "x");
  // A file with a second name elsewhere and a link in the logs: not handed
  // over, and the file they name stays root's.
  writeFile(temp_.path() / "outside", "x");
  fs::create_hard_link(temp_.path() / "outside", directory / "logs" / "hard");
  fs::create_symlink(temp_.path() / "outside", directory / "logs" / "soft");
  const uid_t id = 65000;
  for (const char* path : {"", "lib", "lib/data.txt", "run.sh"}) {
    ASSERT_EQ(::lchown((directory / path).c_str(), id, id), 0) << path;
  }
  ASSERT_TRUE(closeProgramFiles(directory));
  ASSERT_TRUE(giveLogsToIntegration(directory, id));
  struct stat info {};
  for (const char* path : {"", "lib", "lib/data.txt", "run.sh"}) {
    ASSERT_EQ(::lstat((directory / path).c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_mode & 022, 0u) << path;
  }
  ASSERT_EQ(::lstat((directory / "run.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  for (const char* own : {"logs", "logs/old.log"}) {
    ASSERT_EQ(::lstat((directory / own).c_str(), &info), 0) << own;
    EXPECT_EQ(info.st_uid, id) << own;
    EXPECT_EQ(info.st_mode & 077, 0u) << own;
  }
  ASSERT_EQ(::stat((temp_.path() / "outside").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  // Logs replaced by a link: refused, not followed.
  fs::remove_all(directory / "logs");
  fs::create_directory_symlink(temp_.path(), directory / "logs");
  EXPECT_FALSE(giveLogsToIntegration(directory, id));
  ASSERT_EQ(::stat(temp_.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

}  // namespace
}  // namespace vorlo::service
