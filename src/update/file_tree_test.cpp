#include "update/file_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "test_support.h"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

constexpr std::string_view kSecret = "secret of another";

// A logs folder to copy, a copy of it, and beside them a folder the copy
// must never read from or write into: its file stands for any file of the
// machine that the integration may not read (the updater runs as root).
class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source / "sub");
    writeFile(source / "a.log", "a");
    writeFile(source / "sub" / "b.log", "b");
    fs::create_directories(outside);
    writeFile(secret, std::string(kSecret));
    options.linkSkipped = [this](const fs::path& link) {
      skipped.push_back(link);
    };
  }

  static bool makeLink(const fs::path& target, const fs::path& link) {
    return test::makeSymbolicLink(target, link);
  }
  // Whether links can be made here at all, for the tests that need one.
  bool linksPossible() const {
    const fs::path probe = root.path() / "probe";
    const bool possible = makeLink(secret, probe);
    std::error_code ignored;
    fs::remove(probe, ignored);
    return possible;
  }

  Status copy() { return copyTree(source, target, options); }

  // The link `link` of the source reached the copy as itself (text kept) or
  // was left out and reported; either way it was not followed.
  void expectCopiedAsItselfOrReported(const fs::path& link,
                                      const fs::path& text) const {
    const fs::path copied = target / link.lexically_relative(source);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(copied, ec))) {
      EXPECT_EQ(fs::read_symlink(copied), text);
      EXPECT_THAT(skipped, ::testing::IsEmpty());
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copied, ec)));
      EXPECT_THAT(skipped, ::testing::ElementsAre(link));
    }
  }

  // Nothing of the outside folder was read into the copy, and nothing was
  // written into the outside folder.
  void expectOutsideUntouched() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(target, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && !it->is_symlink()) {
        EXPECT_NE(readFile(it->path()), kSecret) << it->path();
      }
    }
    std::vector<fs::path> inOutside;
    for (const auto& entry : fs::directory_iterator(outside)) {
      inOutside.push_back(entry.path().filename());
    }
    EXPECT_THAT(inOutside, ::testing::ElementsAre("secret.txt"));
    EXPECT_EQ(readFile(secret), kSecret);
  }

  test::ScopedTempDir root;
  const fs::path source = root.path() / "logs";
  const fs::path target = root.path() / "copy";
  const fs::path outside = root.path() / "outside";
  const fs::path secret = outside / "secret.txt";
  TreeCopyOptions options;
  std::vector<fs::path> skipped;
};

TEST_F(FileTreeTest, CopiesFilesAndFoldersKeepingWhatTheTargetHas) {
  fs::create_directories(target / "sub");
  writeFile(target / "a.log", "stale, and longer than the new one");
  writeFile(target / "sub" / "kept.log", "kept");
  ASSERT_TRUE(copy().has_value());
  EXPECT_EQ(readFile(target / "a.log"), "a");
  EXPECT_EQ(readFile(target / "sub" / "b.log"), "b");
  EXPECT_EQ(readFile(target / "sub" / "kept.log"), "kept");
  EXPECT_THAT(skipped, ::testing::IsEmpty());
}

// Links the integration left in its logs, to a file and to a folder outside.
TEST_F(FileTreeTest, LinksInTheSourceAreNotFollowed) {
  if (!linksPossible()) GTEST_SKIP() << "this system makes no links";
  ASSERT_TRUE(makeLink(secret, source / "secret.log"));
  ASSERT_TRUE(makeLink(outside, source / "elsewhere"));
  ASSERT_TRUE(copy().has_value());
  EXPECT_EQ(readFile(target / "a.log"), "a");
  std::error_code ec;
  for (const char* name : {"secret.log", "elsewhere"}) {
    const fs::path copied = target / name;
    if (fs::is_symlink(fs::symlink_status(copied, ec))) {
      EXPECT_EQ(fs::read_symlink(copied), fs::read_symlink(source / name));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copied, ec)));
      EXPECT_THAT(skipped, ::testing::Contains(source / name));
    }
  }
  expectOutsideUntouched();
}

// An entry that was a file or a folder when listed, and is a link by the
// time it is opened.
struct SwapCase {
  const char* name;
  bool directory;
  friend void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }
};

class SourceSwapTest : public FileTreeTest,
                       public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SourceSwapTest, ALinkSwappedInMidCopyIsNotFollowed) {
  if (!linksPossible()) GTEST_SKIP() << "this system makes no links";
  const SwapCase swap = GetParam();
  const fs::path entry = source / swap.name;
  const fs::path pointed = swap.directory ? outside : secret;
  bool swapped = false;
  options.beforeOpen = [&](const fs::path& path) {
    if (path != entry || swapped) return;
    fs::remove_all(entry);
    swapped = makeLink(pointed, entry);
  };
  ASSERT_TRUE(copy().has_value());
  ASSERT_TRUE(swapped);
  expectCopiedAsItselfOrReported(entry, pointed);
  expectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(FileTree, SourceSwapTest,
                         ::testing::Values(SwapCase{"a.log", false},
                                           SwapCase{"sub", true}),
                         [](const auto& testInfo) {
                           return std::string(
                               testInfo.param.directory ? "Folder" : "File");
                         });

// The target holds a link where the copy writes a file or a folder: left by
// an earlier copy, or swapped in just before the copy opens it.
struct TargetCase {
  const char* name;
  bool directory;
  bool midCopy;
  friend void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << c.name << (c.midCopy ? " swapped in" : " already there");
  }
};

class TargetLinkTest : public FileTreeTest,
                       public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetLinkTest, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  if (!linksPossible()) GTEST_SKIP() << "this system makes no links";
  const TargetCase swap = GetParam();
  const fs::path entry = target / swap.name;
  const fs::path pointed = swap.directory ? outside : secret;
  // The place is taken by a real entry first, as after an earlier copy.
  fs::create_directories(target / "sub");
  writeFile(target / "a.log", "earlier");
  bool linked = false;
  const auto plant = [&] {
    fs::remove_all(entry);
    linked = makeLink(pointed, entry);
  };
  if (swap.midCopy) {
    options.beforeOpen = [&](const fs::path& path) {
      if (path == entry && !linked) plant();
    };
  } else {
    plant();
  }
  ASSERT_TRUE(copy().has_value());
  ASSERT_TRUE(linked);
  std::error_code ec;
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(entry, ec)));
  EXPECT_EQ(readFile(target / "a.log"), "a");
  EXPECT_EQ(readFile(target / "sub" / "b.log"), "b");
  expectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(FileTree, TargetLinkTest,
                         ::testing::Values(TargetCase{"a.log", false, false},
                                           TargetCase{"sub", true, false},
                                           TargetCase{"a.log", false, true},
                                           TargetCase{"sub", true, true}),
                         [](const auto& testInfo) {
                           return std::string(testInfo.param.midCopy
                                                  ? "SwappedIn"
                                                  : "AlreadyThere") +
                                  (testInfo.param.directory ? "Folder"
                                                            : "File");
                         });

// A folder being copied is moved away and another put in its place. Where
// the system lets the move happen at all (Windows does not), the copy goes on
// with the folder it opened: it never reads the newcomer's files on the
// source side, nor writes into the newcomer on the target side.
TEST_F(FileTreeTest, AFolderReplacedWhileItIsCopiedIsNotEntered) {
  const fs::path moved = root.path() / "moved";
  for (const bool sourceSide : {true, false}) {
    SCOPED_TRACE(sourceSide ? "source" : "target");
    const fs::path folder = (sourceSide ? source : target) / "sub";
    fs::remove_all(target);
    bool tried = false;
    bool replaced = false;
    options.beforeOpen = [&](const fs::path& path) {
      if (path != folder / "b.log" || tried) return;
      tried = true;
      std::error_code ec;
      fs::rename(folder, moved, ec);
      if (ec) return;
      fs::create_directory(folder);
      writeFile(folder / "planted.log", "planted");
      replaced = true;
    };
    Status copied = copy();
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    EXPECT_TRUE(tried);
    if (!replaced) {
      EXPECT_EQ(readFile(target / "sub" / "b.log"), "b");
    } else if (sourceSide) {
      EXPECT_EQ(readFile(target / "sub" / "b.log"), "b");
      EXPECT_FALSE(fs::exists(target / "sub" / "planted.log"));
    } else {
      EXPECT_EQ(readFile(moved / "b.log"), "b");
      EXPECT_FALSE(fs::exists(folder / "b.log"));
    }
    if (replaced) {
      fs::remove_all(folder);
      fs::rename(moved, folder);
    }
  }
}

// Neither end of the copy may itself be a link: the logs folder's own name
// is not followed, nor is the target's.
TEST_F(FileTreeTest, EndsThatAreLinksAreRefused) {
  if (!linksPossible()) GTEST_SKIP() << "this system makes no links";
  const fs::path linkedSource = root.path() / "linked-logs";
  ASSERT_TRUE(makeLink(outside, linkedSource));
  Status fromLink = copyTree(linkedSource, target, options);
  ASSERT_FALSE(fromLink.has_value());
  EXPECT_THAT(fromLink.error().message(), ::testing::StartsWith("stat "));
  EXPECT_FALSE(fs::exists(target / "secret.txt"));

  const fs::path linkedTarget = root.path() / "linked-copy";
  ASSERT_TRUE(makeLink(outside, linkedTarget));
  Status toLink = copyTree(source, linkedTarget, options);
  ASSERT_FALSE(toLink.has_value());
  EXPECT_THAT(toLink.error().message(), ::testing::StartsWith("create "));
  expectOutsideUntouched();
}

}  // namespace
}  // namespace vorlo
