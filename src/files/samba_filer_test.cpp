// Files on SMB shares against a real Samba server on 127.0.0.1:445.
#include "files/samba_filer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "applist/applist.h"
#include "common/format.h"
#include "files/messages.h"
#include "files/samba_path.h"
#include "files/unifile.h"
#include "platform/messages.h"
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

TEST_F(SambaFiles, UpdateListNeedsOnlyReadRights) {
  // A list the tills may read but not change, on a read-only share.
  test::writeFile(
      server().shareDir(SambaServer::kReadOnlyShare) / "update.yaml",
      "All:\n  - name: app-a\n");
  const std::string name = "\\\\127.0.0.1\\lists\\update.yaml";
  auto apps = getRequireApps(input(name));
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(*apps, (requiredApps{{"app-a", ""}}));
  // Asking for write access is refused there.
  auto writable = newUniFiler(input(name));
  ASSERT_FALSE(writable);
  EXPECT_TRUE(writable.error().message().starts_with(
      fillForm(kOpeningShareFileError.text(), {""})))
      << writable.error().message();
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

// A clock that records the pauses and, at the first one, runs `onFirst`.
class HolderReleasingWaiter final : public test::ManualClock {
 public:
  explicit HolderReleasingWaiter(std::function<void()> onFirst)
      : onFirst_(std::move(onFirst)) {}
  void wait(std::chrono::milliseconds duration) override {
    if (waits.empty() && onFirst_) onFirst_();
    ManualClock::wait(duration);
  }

 private:
  std::function<void()> onFirst_;
};

TEST_F(SambaFiles, AppendsWaitWhileAnotherWriterHoldsTheFile) {
  const std::string name = "\\\\127.0.0.1\\share\\held.log";
  test::writeFile(onShare("held.log"), "old\n");
  // A writer that keeps the file open for writing shuts out every appender.
  auto holder = newUniFiler(input(name));
  ASSERT_TRUE(holder) << holder.error().message();

  test::ManualClock patient;
  auto blocked = sambaFiler(input(name, kOpenAppend, true),
                            {std::chrono::milliseconds(500), patient});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            fillForm(kOpeningShareFileError.text(),
                     {"held.log: " +
                      fillForm(platform::kStillInUseByAnotherWriter.text(),
                               {"500"})}));
  std::chrono::milliseconds total{0};
  for (auto pause : patient.waits) {
    EXPECT_GE(pause.count(), 1);
    EXPECT_LE(pause.count(), 100);
    total += pause;
  }
  EXPECT_EQ(total, std::chrono::milliseconds(500));

  // Once the holder lets go, the waiting entry is written.
  HolderReleasingWaiter releasing([&] { (void)(*holder)->Close(); });
  auto appender = sambaFiler(input(name, kOpenAppend, true),
                             {std::chrono::milliseconds(10000), releasing});
  ASSERT_TRUE(appender) << appender.error().message();
  EXPECT_EQ(releasing.waits.size(), 1u);
  ASSERT_TRUE(appender->file->Write("new\n"));
  EXPECT_TRUE(appender->file->Close());
  EXPECT_TRUE(appender->shareClose());
  EXPECT_EQ(test::readFile(onShare("held.log")), "old\nnew\n");
}

TEST_F(SambaFiles, AppendsLandAtTheEndOthersLeft) {
  // Two run logs open on the same file at once, as two tills would have
  // them: neither writes over the other's entries.
  const std::string name = "\\\\127.0.0.1\\share\\two.log";
  auto first = newUniFiler(input(name, kOpenAppend, true));
  auto second = newUniFiler(input(name, kOpenAppend, true));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*first)->Write("first " + std::to_string(i) + "\n"));
    ASSERT_TRUE((*second)->Write("second " + std::to_string(i) + "\n"));
  }
  // Someone else appends in between as well.
  {
    std::ofstream other(onShare("two.log"), std::ios::app);
    other << "local\n";
  }
  ASSERT_TRUE((*second)->Write("last\n"));
  EXPECT_TRUE((*first)->Close());
  EXPECT_TRUE((*second)->Close());
  EXPECT_EQ(test::readFile(onShare("two.log")),
            "first 0\nsecond 0\nfirst 1\nsecond 1\nfirst 2\nsecond 2\n"
            "local\nlast\n");
}

TEST_F(SambaFiles, ConcurrentWritersKeepEveryEntryWholeAndInOrder) {
  constexpr int kWriters = 16;
  constexpr int kEntries = 25;
  const std::string name = "\\\\127.0.0.1\\share\\order.log";
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto file = newUniFiler(input(name, kOpenAppend, true));
      if (!file) _exit(2);
      // Entries of different lengths, longer than one network packet.
      for (int e = 0; e < kEntries; ++e) {
        const std::string entry = "writer " + std::to_string(w) + " entry " +
                                  std::to_string(e) + " " +
                                  std::string(37 * (w + e) % 3000, 'x') + "\n";
        if (!(*file)->Write(entry)) _exit(3);
      }
      _exit((*file)->Close() ? 0 : 4);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<int> next(kWriters, 0);
  std::istringstream content(test::readFile(onShare("order.log")));
  int lines = 0;
  for (std::string line; std::getline(content, line); ++lines) {
    int w = -1, e = -1;
    char tail[8] = {};
    ASSERT_EQ(
        std::sscanf(line.c_str(), "writer %d entry %d %7s", &w, &e, tail) >= 2,
        true)
        << line.substr(0, 80);
    ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 80);
    EXPECT_EQ(e, next[w]) << "writer " << w << " out of order or lost";
    next[w] = e + 1;
    const std::string want = "writer " + std::to_string(w) + " entry " +
                             std::to_string(e) + " " +
                             std::string(37 * (w + e) % 3000, 'x');
    EXPECT_EQ(line, want) << "entry not whole";
  }
  EXPECT_EQ(lines, kWriters * kEntries);
}

TEST_F(SambaFiles, FailuresLeaveNothingConnected) {
  test::writeFile(onShare("present.txt"), "x");
  struct Case {
    const char* what;
    uniFilerInput in;
    Form form;
  };
  const Case cases[] = {
      {"wrong password",
       {"\\\\127.0.0.1\\share\\present.txt", SambaServer::kUser, "wrong", 0,
        false},
       kSambaConnectionError},
      {"unknown user",
       {"\\\\127.0.0.1\\share\\present.txt", "nobody-here", "x", 0, false},
       kSambaConnectionError},
      {"missing share", input("\\\\127.0.0.1\\noshare\\present.txt"),
       kSambaConnectionError},
      {"missing file", input("\\\\127.0.0.1\\share\\missing.txt"),
       kOpeningShareFileError},
      {"missing directory",
       input("\\\\127.0.0.1\\share\\nodir\\f.txt", 0, true),
       kOpeningShareFileError},
      {"host with a port", input("\\\\127.0.0.1:445\\share\\present.txt"),
       kSambaConnectionError},
      {"empty host", input("\\\\\\share\\present.txt"), kSambaConnectionError},
  };
  for (const Case& c : cases) {
    auto file = newUniFiler(c.in);
    ASSERT_FALSE(file) << c.what;
    const std::string& text = file.error().message();
    EXPECT_TRUE(text.starts_with(fillForm(c.form.text(), {""})))
        << c.what << ": " << text;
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
