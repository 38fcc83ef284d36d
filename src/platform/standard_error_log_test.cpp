// The service's own log: rotation by size, and standard error (the
// process's and that of a program it starts) going into it while it lives.
#include "platform/standard_error_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorlo::platform {
namespace {

namespace fs = std::filesystem;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;

struct RotationCase {
  const char* what;
  LogRotation rotation;
  std::vector<std::string> appends;
  std::string before;  // what the file held before
  // The file, then FILE.1, FILE.2, ...; "-" for a file that must not exist.
  std::vector<std::string> files;
};

TEST(RotatedLog, RotatesBeforeALimitIsPassed) {
  const std::vector<RotationCase> cases = {
      {"below the limit",
       {10, 2},
       {"aaaa\n", "bbbb\n"},
       "",
       {"aaaa\nbbbb\n", "-"}},
      {"the oldest dropped",
       {10, 2},
       {"aaaa\n", "bbbb\n", "cccc\n", "dddd\n", "eeee\n"},
       "",
       {"eeee\n", "cccc\ndddd\n", "aaaa\nbbbb\n", "-"}},
      {"keeping none",
       {10, 0},
       {"aaaa\nbbbb\n", "cccc\n"},
       "",
       {"cccc\n", "-"}},
      {"a long append cut at the limit",
       {10, 3},
       {"0123456789abcdefghijXY"},
       "",
       {"XY", "abcdefghij", "0123456789", "-"}},
      {"the file's size counted from the start",
       {10, 1},
       {"cccc\n"},
       "aaaa\nbbbb\n",
       {"cccc\n", "aaaa\nbbbb\n", "-"}},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const fs::path file = dir.path() / "service.log";
    if (!c.before.empty()) vorlo::test::writeFile(file, c.before);
    RotatedLog log(file, c.rotation);
    for (const auto& data : c.appends) {
      ASSERT_TRUE(log.append(data)) << c.what;
    }
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      fs::path name = file;
      if (i > 0) name += "." + std::to_string(i);
      if (c.files[i] == "-") {
        EXPECT_FALSE(fs::exists(name)) << c.what << ": " << name;
      } else {
        EXPECT_EQ(readFile(name), c.files[i]) << c.what << ": " << name;
      }
    }
  }
}

TEST(StandardErrorLog, TakesWhatTheProcessAndItsProgramsWrite) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "logs" / "service.log";
  {
    auto log = StandardErrorLog::start(file, LogRotation{});
    ASSERT_TRUE(log) << log.error().message();
    std::fputs("the launcher's line\n", stderr);
    std::fflush(stderr);
    writeStandardError("a line past the stream\n");
    // The same command for sh and cmd.
    ASSERT_EQ(std::system("echo a line of a program>&2"), 0);
  }
  std::fputs("back on standard error\n", stderr);
  const std::string written = readFile(file);
  EXPECT_EQ(written.find("the launcher's line\n"), 0U) << written;
  EXPECT_NE(written.find("a line past the stream\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("a line of a program"), std::string::npos) << written;
  EXPECT_EQ(written.find("back on"), std::string::npos) << written;
}

}  // namespace
}  // namespace vorlo::platform
