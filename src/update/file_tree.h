// Copy and removal of directory trees, used to carry an integration's logs
// across the replacement of its version.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace vorlo {

// Copies the tree below `from` into `to`: `to` is created with any missing
// parents; every file and subdirectory of `from` goes to the same relative
// path below `to`, an existing file there is replaced, and entries of `to`
// that `from` lacks stay. Symbolic links are copied as links; permission bits
// are carried over, modification times are not. `from` must be a directory.
// The first entry that fails ends the copy with its error; what was copied
// before it stays.
[[nodiscard]] Status copyTree(const std::filesystem::path& from,
                              const std::filesystem::path& to);

// Owns a directory tree and removes it, with everything below it, when it
// goes away. An empty path removes nothing; errors of the removal are
// ignored.
class TreeOwner {
 public:
  TreeOwner() = default;
  explicit TreeOwner(std::filesystem::path path) : path_(std::move(path)) {}
  ~TreeOwner();
  TreeOwner(const TreeOwner&) = delete;
  TreeOwner& operator=(const TreeOwner&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Gives up the tree: it stays when the owner goes away.
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlo
