// Crash-safe replacement and link-safe reading of the service's files.
#include "service/store/durable_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

// The second write meets an existing file, so both creating and replacing are covered, and the
// temporary name must be gone after each.
TEST(DurableFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "state.json";
  ASSERT_TRUE(writeFileDurably(file, "old", 0600));
  ASSERT_TRUE(writeFileDurably(file, "new", 0600));
  EXPECT_EQ(readFile(file), "new");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mode has to survive the replacement, since the file at this path is now the one that began
  // as the temporary file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path()))
    ++entries;
  // Only state.json may remain; a count of 2 would mean that a temporary file outlived its rename.
  EXPECT_EQ(entries, 1u);

  // A crash between the write and the rename leaves a temporary file that
  // the next start clears.
  writeFile(temp.path() / ".state.json.12.0.tmp", "torn");
  removeTemporaryFiles(temp.path());
  EXPECT_FALSE(fs::exists(temp.path() / ".state.json.12.0.tmp"));
  EXPECT_EQ(readFile(file), "new");

  // The parent directory does not exist, so there is nowhere to put even the temporary file, and
  // the error has to name the path.
  auto missing = writeFileDurably(temp.path() / "no/such/dir/x", "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no/such/dir"));
}

TEST(DurableFileTest, LinksAreNeitherReadNorWrittenThrough) {
  ScopedTempDir temp;
  const fs::path target = temp.path() / "target";
  writeFile(target, "secret");
  fs::create_symlink(target, temp.path() / "config.json");
  ::mkfifo((temp.path() / "fifo").c_str(), 0600);
  struct Case {
    const char* what;
    fs::path path;
    const char* reason;
  };
  // For the link only the path is expected in the message, while the directory and the FIFO must
  // be refused for their type. The FIFO has no writer, so a reader that waited for one would hang
  // the test here.
  for (const Case& c : std::vector<Case>{
           {"a link", temp.path() / "config.json", "config.json"},
           {"a directory", temp.path(), "not a regular file"},
           {"a fifo", temp.path() / "fifo", "not a regular file"}}) {
    SCOPED_TRACE(c.what);
    auto read = readWholeFile(c.path);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message(), HasSubstr(c.reason));
  }
  auto written = writeFileDurably(temp.path() / "config.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("symbolic link"));
  EXPECT_EQ(readFile(target), "secret");
  // A rename onto the link would leave the target untouched as well but put a regular file in the
  // link's place, so the link itself is checked too.
  EXPECT_TRUE(fs::is_symlink(temp.path() / "config.json"));
}

}  // namespace
}  // namespace vorlo::service
