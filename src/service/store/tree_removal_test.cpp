// Removal of trees that an integration wrote: of any depth, following no
// link.
#include "service/store/tree_removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/unique_fd.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

// Makes a chain of `depth` folders "d" below `top`, each holding a file,
// through descriptors (the path is far longer than a path may be).
void makeChain(const fs::path& top, int depth) {
  platform::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(at);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0) << i;
    platform::UniqueFd file(
        ::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    platform::UniqueFd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(next) << i;
    at = std::move(next);
  }
}

// Lowers the limit of open descriptors for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(TreeRemovalTest, RemovesAChainDeeperThanTheDescriptorLimit) {
  ScopedTempDir temp;
  const fs::path top = temp.path() / "home";
  fs::create_directories(top);
  makeChain(top, 1500);
  // A recursive removal that holds a descriptor per level fails here.
  const DescriptorLimit limit(64);
  ASSERT_TRUE(removeTreeNoFollow(top));
  EXPECT_FALSE(fs::exists(top));
}

TEST(TreeRemovalTest, RemovesLinksAsThemselves) {
  ScopedTempDir temp;
  const fs::path outside = temp.path() / "outside";
  const fs::path top = temp.path() / "home";
  fs::create_directories(outside / "kept");
  writeFile(outside / "kept/file", "keep");
  fs::create_directories(top / "a/b");
  writeFile(top / "a/b/file", "x");
  fs::create_directory_symlink(outside, top / "a/to-dir");
  fs::create_symlink(outside / "kept/file", top / "a/b/to-file");
  ASSERT_EQ(::mkfifo((top / "a/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(removeTreeNoFollow(top));
  EXPECT_FALSE(fs::exists(top));
  EXPECT_EQ(readFile(outside / "kept/file"), "keep");
}

TEST(TreeRemovalTest, AMissingTreeOrParentIsNoFailure) {
  ScopedTempDir temp;
  EXPECT_TRUE(removeTreeNoFollow(temp.path() / "none"));
  EXPECT_TRUE(removeTreeNoFollow(temp.path() / "none/below"));
  writeFile(temp.path() / "file", "x");
  EXPECT_TRUE(removeTreeNoFollow(temp.path() / "file"));
  EXPECT_FALSE(fs::exists(temp.path() / "file"));
}

TEST(TreeRemovalTest, APathThroughALinkIsRefused) {
  ScopedTempDir temp;
  fs::create_directories(temp.path() / "real/tree");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  EXPECT_FALSE(removeTreeNoFollow(temp.path() / "link/tree"));
  EXPECT_TRUE(fs::exists(temp.path() / "real/tree"));
}

}  // namespace
}  // namespace vorlo::service
