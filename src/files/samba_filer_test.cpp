// Files on SMB shares against a real Samba server on 127.0.0.1:445.
#include "files/samba_filer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "applist/applist.h"
#include "files/samba_path.h"
#include "files/unifile.h"
#include "runlog/logger.h"
#include "samba_fixture.h"
#include "test_support.h"

namespace vorlo {
namespace {

using test::SambaEnvironment;
using test::SambaServer;

::testing::Environment* const kSamba =
    ::testing::AddGlobalTestEnvironment(new SambaEnvironment);

class SambaFiles : public ::testing::Test {
 protected:
  static SambaServer& server() { return SambaEnvironment::server(); }
  static std::filesystem::path onShare(const std::string& relative) {
    return server().shareDir(SambaServer::kShare) / relative;
  }
  static uniFilerInput input(std::string name, int addFlag = 0,
                             bool create = false) {
    return {std::move(name), SambaServer::kUser, SambaServer::kPassword,
            addFlag, create};
  }
  // Every test leaves the server without a session.
  void TearDown() override {
    EXPECT_EQ(server().waitForNoSessions(), 0) << "a session was left open";
  }
};

TEST_F(SambaFiles, ReadsAFileInBothPathForms) {
  std::filesystem::create_directories(onShare("dir"));
  test::writeFile(onShare("dir/list.yaml"), "All:\n  - name: a\n");
  for (const char* name : {"\\\\127.0.0.1\\share\\dir\\list.yaml",
                           "smb:\\\\127.0.0.1\\share\\dir\\list.yaml"}) {
    auto file = newUniFiler(input(name));
    ASSERT_TRUE(file) << name << ": " << file.error().message();
    auto content = readAll(**file);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "All:\n  - name: a\n");
    EXPECT_TRUE((*file)->Close());
    EXPECT_EQ(server().waitForNoSessions(), 0) << name;
  }
}

TEST_F(SambaFiles, UpdateListOnAShare) {
  std::filesystem::create_directories(onShare("lists"));
  test::writeFile(onShare("lists/update.yaml"),
                  "no-such-host-x:\n  - name: other\n"
                  "All:\n  - name: app-a\n    version: v1.2.3\n"
                  "  - name: app-b\n    version: \"\"\n");
  auto apps =
      getRequireApps(input("smb:\\\\127.0.0.1\\share\\lists\\update.yaml"));
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(*apps, (requiredApps{{"app-a", "v1.2.3"}, {"app-b", ""}}));
}

TEST_F(SambaFiles, NamesWithCharactersThatAddressesReserve) {
  // ('?' is no valid character of a file name on a share.)
  const std::string odd = "50% off @home #1;x=y.txt";
  test::writeFile(onShare(odd), "odd");
  auto file = newUniFiler(input("\\\\127.0.0.1\\share\\" + odd));
  ASSERT_TRUE(file) << file.error().message();
  auto content = readAll(**file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "odd");
  EXPECT_TRUE((*file)->Close());
}

TEST_F(SambaFiles, CreatesWritesAtStartOrAppends) {
  const std::string name = "\\\\127.0.0.1\\share\\created.txt";
  auto created = newUniFiler(input(name, 0, true));
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE((*created)->Write("0123456789"));
  ASSERT_TRUE((*created)->Close());
  struct stat st {};
  ASSERT_EQ(stat(onShare("created.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "created read-only";

  auto plain = newUniFiler(input(name));
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Write("ab"));
  ASSERT_TRUE((*plain)->Close());
  auto appended = newUniFiler(input(name, kOpenAppend, true));
  ASSERT_TRUE(appended);
  ASSERT_TRUE((*appended)->Write("XY"));
  ASSERT_TRUE((*appended)->Close());
  EXPECT_EQ(test::readFile(onShare("created.txt")), "ab23456789XY");
}

TEST_F(SambaFiles, LogFileOnShareIsAppendedAcrossRuns) {
  std::filesystem::create_directories(onShare("logs"));
  const std::string name = "\\\\127.0.0.1\\share\\logs\\run.log";
  for (const char* text : {"first run", "second run"}) {
    auto log = initLogger(input(""), name, false);
    log->log(true, "%s", {text});
    // Dropping the run log closes its file (and keeps standard output open
    // for the test's own report).
    log.reset();
  }
  const std::string content = test::readFile(onShare("logs/run.log"));
  const auto first = content.find(" first run\n");
  const auto second = content.find(" second run\n");
  ASSERT_NE(first, std::string::npos) << content;
  ASSERT_NE(second, std::string::npos) << content;
  EXPECT_LT(first, second);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
}

TEST_F(SambaFiles, FailuresLeaveNothingConnected) {
  test::writeFile(onShare("present.txt"), "x");
  struct Case {
    const char* what;
    uniFilerInput in;
    const char* prefix;
  };
  const Case cases[] = {
      {"wrong password",
       {"\\\\127.0.0.1\\share\\present.txt", SambaServer::kUser, "wrong", 0,
        false},
       "Samba server connection, error: "},
      {"unknown user",
       {"\\\\127.0.0.1\\share\\present.txt", "nobody-here", "x", 0, false},
       "Samba server connection, error: "},
      {"missing share", input("\\\\127.0.0.1\\noshare\\present.txt"),
       "Samba server connection, error: "},
      {"missing file", input("\\\\127.0.0.1\\share\\missing.txt"),
       "opening a file on Samba share, error: "},
      {"missing directory",
       input("\\\\127.0.0.1\\share\\nodir\\f.txt", 0, true),
       "opening a file on Samba share, error: "},
      {"host with a port", input("\\\\127.0.0.1:445\\share\\present.txt"),
       "Samba server connection, error: "},
      {"empty host", input("\\\\\\share\\present.txt"),
       "Samba server connection, error: "},
  };
  for (const Case& c : cases) {
    auto file = newUniFiler(c.in);
    ASSERT_FALSE(file) << c.what;
    const std::string& text = file.error().message();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.what << ": " << text;
    EXPECT_EQ(text.find(c.in.password), std::string::npos) << text;
    EXPECT_EQ(server().waitForNoSessions(), 0) << c.what;
  }
}

TEST_F(SambaFiles, ConnectsAsTheUserMountsTheShareAndReleasesOnce) {
  auto connection = sambaConnect("127.0.0.1", SambaServer::kOtherShare,
                                 SambaServer::kUser, SambaServer::kPassword);
  ASSERT_TRUE(connection) << connection.error().message();
  const auto status = nlohmann::json::parse(server().statusJson());
  ASSERT_EQ(status["sessions"].size(), 1u) << status;
  const auto& session = status["sessions"].begin().value();
  EXPECT_EQ(session["username"], SambaServer::kUser);
  EXPECT_EQ(session["session_dialect"], "SMB3_11");
  ASSERT_EQ(status["tcons"].size(), 1u) << status;
  EXPECT_EQ(status["tcons"].begin().value()["service"],
            SambaServer::kOtherShare);
  EXPECT_TRUE(connection->shareClose());
  EXPECT_TRUE(connection->shareClose());
  EXPECT_EQ(server().waitForNoSessions(), 0);
}

TEST_F(SambaFiles, EachFileHasItsOwnSession) {
  test::writeFile(onShare("a.txt"), "a");
  auto first = newUniFiler(input("\\\\127.0.0.1\\share\\a.txt"));
  auto second = newUniFiler(input("\\\\127.0.0.1\\share\\a.txt"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(server().sessionCount(), 2);
  EXPECT_TRUE((*first)->Close());
  EXPECT_TRUE((*second)->Close());
}

}  // namespace
}  // namespace vorlo
