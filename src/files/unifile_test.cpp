/*
 * Exercises target detection, the in-memory file, local opening and the wrapper's closing rules.
 * The local tests go through newUniFiler, and those that write compare the bytes on disk after
 * Close. The wrapper gets a fake target and a fake release function that log into a vector owned
 * by the test, so the order of closing is checked without a server. Share and HTTP names are only
 * classified here, not opened.
 */
#include "files/unifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"
#include "files/messages.h"
#include "test_support.h"

namespace vorlo {
namespace {

using test::ScopedTempDir;

TEST(DetectTargetType, LeadingCharactersOnlyCaseSensitive) {
  struct Case {
    const char* name;
    osType want;
  };
  const Case cases[] = {
      {"\\\\srv\\dept\\lists\\update.yaml", osType::samba},
      {"smb:\\\\srv\\dept\\lists\\update.yaml", osType::samba},
      {"smb://srv/dept/update.yaml", osType::samba},
      {"smb", osType::samba},
      {"smbfile.txt", osType::samba},
      {"SMB:\\\\srv\\dept\\file", osType::local},
      {"//srv/dept/file", osType::local},
      {"http://host/list.yaml", osType::http},
      {"https://host/list.yaml", osType::http},
      {"httplist.yaml", osType::http},
      {"HTTP://host/list.yaml", osType::local},
      {".\\httplist.yaml", osType::local},
      {"C:\\lists\\update.yaml", osType::local},
      {"\\single\\backslash", osType::local},
      {"", osType::local},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectTargetType(c.name), c.want) << c.name;
  }
  EXPECT_EQ(osTypeName(osType::local), "local");
  EXPECT_EQ(osTypeName(osType::samba), "samba");
  EXPECT_EQ(osTypeName(osType::http), "http");
}

TEST(BufferCloser, ReadsToTheEndThenEmptiesItself) {
  bufferCloser file("abcde");
  // Three bytes of room against five of content give one full read and one short one, 3 and then
  // 2.
  char buf[3];
  auto n = file.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  n = file.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "de");
  // At the end: an empty request gives 0 without error, any other EOF.
  n = file.Read(std::span<char>());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The empty request has already cleared the buffer, so this also shows that an emptied file
  // keeps reporting its end.
  n = file.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().sameAs(endOfFile()));
}

TEST(BufferCloser, WritesAreReadBackBehindUnreadBytesAndCloseEmpties) {
  bufferCloser file("head-");
  char one[2];
  // Takes "he" and leaves "ad-" unread, so the write below has to land behind those three bytes.
  ASSERT_TRUE(file.Read(one));
  auto w = file.Write("tail");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 4u);
  auto rest = readAll(file);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "ad-tail");
  // After the end was reached the buffer starts over.
  ASSERT_TRUE(file.Write("again"));
  rest = readAll(file);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "again");

  ASSERT_TRUE(file.Write("unread"));
  EXPECT_TRUE(file.Close());
  // Close threw away the six unread bytes, so this read meets the end at once instead of returning
  // "un".
  auto n = file.Read(one);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().sameAs(endOfFile()));
}

// The test framework builds a new fixture object for each test, so the tests do not see each
// other's files.
class LocalFile : public ::testing::Test {
 protected:
  std::string path(const char* name) const {
    return (dir.path() / name).string();
  }
  ScopedTempDir dir;
};

TEST_F(LocalFile, CreatedWithPermission0644) {
  // Cleared so that the file shows the mode exactly as passed to the open. Under a common mask of
  // 022, a mode of 0666 would also come out as 0644 and the test could not tell them apart.
  const mode_t old = umask(0);
  auto file = newUniFiler({path("new.log"), "", "", kOpenAppend, true});
  // The mask belongs to the whole process. It is restored before the first assertion because a
  // failing ASSERT leaves the function and would carry the cleared mask into later tests.
  umask(old);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->Write("line\n"));
  ASSERT_TRUE((*file)->Close());
  struct stat st {};
  ASSERT_EQ(stat(path("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::readFile(path("new.log")), "line\n");
}

TEST_F(LocalFile, AppendWritesAtTheEndOtherwiseAtTheStart) {
  test::writeFile(path("a.log"), "first\n");
  auto appended = newUniFiler({path("a.log"), "", "", kOpenAppend, true});
  ASSERT_TRUE(appended);
  ASSERT_TRUE((*appended)->Write("second\n"));
  ASSERT_TRUE((*appended)->Close());
  EXPECT_EQ(test::readFile(path("a.log")), "first\nsecond\n");

  // Without kOpenAppend the write starts at offset 0 and the file is not truncated: "FIRST"
  // replaces five bytes, and the newline and second line stay.
  auto plain = newUniFiler({path("a.log"), "", "", 0, false});
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Write("FIRST"));
  ASSERT_TRUE((*plain)->Close());
  EXPECT_EQ(test::readFile(path("a.log")), "FIRST\nsecond\n");
}

TEST_F(LocalFile, ReadsTheWholeFile) {
  test::writeFile(path("list.yaml"), "All:\n  - name: a\n");
  // The login is filled in although the path is local; localFiler passes on only the name, the
  // mode and the permission, so it has no effect.
  auto file = newUniFiler({path("list.yaml"), "u", "p", 0, false});
  ASSERT_TRUE(file);
  auto content = readAll(**file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "All:\n  - name: a\n");
  EXPECT_TRUE((*file)->Close());
}

TEST_F(LocalFile, MissingFileIsNotCreatedWithoutCreate) {
  auto file = newUniFiler({path("missing.yaml"), "", "", 0, false});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            fillForm(kOpeningFileError.text(), {"No such file or directory"}));
  // The error alone would not show whether the failed open left an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(path("missing.yaml")));
}

TEST_F(LocalFile, CapitalSmbAndForwardSlashesAreLocalNames) {
  // Relative names, looked up in the working directory.
  auto capital = newUniFiler({"SMB:\\\\no-such-host\\s\\f", "", "", 0, false});
  // The local opener's error text shows that the name was not sent to the share opener.
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message(),
            fillForm(kOpeningFileError.text(), {"No such file or directory"}));
  auto slashes = newUniFiler({"//no-such-dir-x/s/f", "", "", 0, false});
  ASSERT_FALSE(slashes);
  EXPECT_EQ(slashes.error().message(),
            fillForm(kOpeningFileError.text(), {"No such file or directory"}));
}

// A target that records its close and returns a set result.
class RecordingTarget final : public uniFile {
 public:
  // The log is held by reference because the ufr owns and destroys this target, while the test
  // reads the events afterwards. The vector must therefore outlive the target.
  RecordingTarget(std::vector<std::string>& events, Status result)
      : events_(events), result_(std::move(result)) {}
  Result<std::size_t> Read(std::span<char>) override {
    events_.push_back("read");
    // More than the four-byte buffer used below, so the test can see that ufr passes the count
    // through unchanged.
    return 7;
  }
  Result<std::size_t> Write(std::string_view bytes) override {
    events_.push_back("write " + std::string(bytes));
    // Fails after logging, so one call shows both that the bytes arrived and that the error text
    // comes back.
    return fail("disk full");
  }
  Status Close() override {
    events_.push_back("target close");
    return result_;
  }

 private:
  std::vector<std::string>& events_;
  Status result_;
};

TEST(Ufr, ClosesTargetThenConnectionAndReportsTheTargetsResult) {
  struct Case {
    Status target;
    Status share;
    const char* want;  // the error text of Close, "" for success
  };
  // Covers the four pairings of success and failure. The third row matters most: a failed logoff
  // after a good close still reports success, because ufr drops the status of the release
  // function.
  const Case cases[] = {
      {fail("target failed"), fail("logoff failed"), "target failed"},
      {fail("target failed"), Status{}, "target failed"},
      {Status{}, fail("logoff failed"), ""},
      {Status{}, Status{}, ""},
  };
  for (const Case& c : cases) {
    // Declared before the ufr so that it is destroyed after it; both the target and the lambda
    // write to it.
    std::vector<std::string> events;
    ufr file("f", std::make_unique<RecordingTarget>(events, c.target),
             [&events, &c]() -> Status {
               events.push_back("share close");
               return c.share;
             });
    char buf[4];
    auto n = file.Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 7u);
    auto w = file.Write("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "disk full");
    Status closed = file.Close();
    EXPECT_EQ(closed ? "" : closed.error().message(), std::string(c.want));
    // Comparing the whole list fixes the order and also catches a step that is missing or runs
    // twice.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "read", "write x", "target close", "share close"}));
  }
}

TEST(Ufr, DroppedWithoutCloseStillReleasesOnce) {
  std::vector<std::string> events;
  {
    // Close is not called here. Leaving the block runs the destructor, and the vector outside the
    // block survives to show one close of each part, the target first.
    ufr file("f", std::make_unique<RecordingTarget>(events, Status{}),
             [&events]() -> Status {
               events.push_back("share close");
               return {};
             });
  }
  EXPECT_EQ(events, (std::vector<std::string>{"target close", "share close"}));
}

}  // namespace
}  // namespace vorlo
