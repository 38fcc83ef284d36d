// Durable replacement and opens that follow no link, on Windows' own files.
// Runs under Wine in CI.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "service/store/durable_file.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

// The names in `folder`.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(DurableFileWin32Test, ReplacesWholeInBinaryAndLeavesNoTemporaryFile) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "state.json";
  ASSERT_TRUE(writeFileDurably(file, "old\n", 0600));
  ASSERT_TRUE(writeFileDurably(file, "new\nline\n", 0600, Flush::kNo));
  // Line ends stay as written: no CR is added.
  EXPECT_EQ(readFile(file), "new\nline\n");
  EXPECT_EQ(fs::file_size(file), 9u);
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"state.json"});
  ASSERT_TRUE(syncFile(file));
  ASSERT_TRUE(syncDirectory(temp.path()));
  EXPECT_FALSE(syncDirectory(temp.path() / "missing"));
}

TEST(DurableFileWin32Test,
     ReadsWithinItsLimitAndRefusesFoldersAndMissingFiles) {
  ScopedTempDir temp;
  writeFile(temp.path() / "small", "0123456789");
  const auto read = readWholeFile(temp.path() / "small");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "0123456789");
  const auto large = readWholeFile(temp.path() / "small", 4);
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error().message(), HasSubstr("is larger than 4 bytes"));
  fs::create_directory(temp.path() / "folder");
  const auto folder = readWholeFile(temp.path() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message(), HasSubstr("folder"));
  const auto missing = readWholeFile(temp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("opening"));
}

TEST(DurableFileWin32Test, OpensRegularFilesOfTheirOwnInAnOpenFolder) {
  ScopedTempDir temp;
  fs::create_directories(temp.path() / "a" / "b");
  EXPECT_FALSE(openDirectoryNoFollow("relative\\path"));
  auto folder = openDirectoryNoFollow(temp.path() / "a" / "b");
  ASSERT_TRUE(folder) << folder.error().message();

  auto created = openRegularAt(folder->get(), "record",
                               O_WRONLY | O_CREAT | O_EXCL, 0600, "record");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(::_write(created->get(), "x\ny", 3), 3);
  created->reset();
  EXPECT_EQ(readFile(temp.path() / "a" / "b" / "record"), "x\ny");
  EXPECT_FALSE(openRegularAt(folder->get(), "record",
                             O_WRONLY | O_CREAT | O_EXCL, 0600, "record"));
  EXPECT_FALSE(openRegularAt(folder->get(), "missing", O_RDONLY, 0, "missing"));

  // A second name of the file (a hard link) and a folder are refused.
  ASSERT_TRUE(::CreateHardLinkW((temp.path() / "a" / "b" / "other").c_str(),
                                (temp.path() / "a" / "b" / "record").c_str(),
                                nullptr));
  const auto linked =
      openRegularAt(folder->get(), "record", O_RDONLY, 0, "record");
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().message(),
              HasSubstr("is not a regular file of its own"));
  fs::create_directory(temp.path() / "a" / "b" / "sub");
  EXPECT_FALSE(openRegularAt(folder->get(), "sub", O_RDONLY, 0, "sub"));

  // A file on the way is not a folder.
  EXPECT_FALSE(openDirectoryNoFollow(temp.path() / "a" / "b" / "other"));
}

TEST(DurableFileWin32Test, RefusesAReparsePointAtTheFileOrOnTheWay) {
  ScopedTempDir temp;
  fs::create_directory(temp.path() / "real");
  writeFile(temp.path() / "real" / "file", "data");
  const fs::path fileLink = temp.path() / "file-link";
  const fs::path folderLink = temp.path() / "folder-link";
  if (!::CreateSymbolicLinkW(fileLink.c_str(),
                             (temp.path() / "real" / "file").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !::CreateSymbolicLinkW(
          folderLink.c_str(), (temp.path() / "real").c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY |
              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic links here: " << ::GetLastError();
  }
  // Wine reports a symbolic link made and then shows none.
  if (::GetFileAttributesW(fileLink.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "symbolic links are not kept here";
  }
  EXPECT_FALSE(readWholeFile(fileLink));
  EXPECT_FALSE(openFileNoFollow(fileLink));
  const auto replaced = writeFileDurably(fileLink, "new");
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().message(), HasSubstr("is a symbolic link"));
  EXPECT_EQ(readFile(temp.path() / "real" / "file"), "data");
  EXPECT_FALSE(openDirectoryNoFollow(folderLink));
}

TEST(DurableFileWin32Test, RemovesOnlyItsOwnTemporaryFiles) {
  ScopedTempDir temp;
  writeFile(temp.path() / ".state.json.12.0.tmp", "left");
  writeFile(temp.path() / "keep.tmp", "mine");
  removeTemporaryFiles(temp.path());
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"keep.tmp"});
}

}  // namespace
}  // namespace vorlo::service
