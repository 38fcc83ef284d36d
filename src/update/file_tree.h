// Copy and removal of directory trees, used to carry an integration's logs
// across the replacement of its version.
#pragma once

#include <filesystem>
#include <functional>

#include "common/error.h"

namespace vorlo {

// What copyTree reports besides its result, and where tests step in.
struct TreeCopyOptions {
  // Called with the path of each link (on Windows: each reparse point, a
  // link or a junction) of the source that this system does not copy as a
  // link; it is left out and the copy goes on.
  std::function<void(const std::filesystem::path&)> linkSkipped;
  // Called with the path of each entry just before it is opened: the source
  // entry before it is read, the target entry before it is written. Tests
  // change the tree here.
  std::function<void(const std::filesystem::path&)> beforeOpen;
};

// Copies the tree below `from` into `to`: `to` is created with any missing
// parents; every file and subdirectory of `from` goes to the same relative
// path below `to`, an existing file there is replaced, and entries of `to`
// that `from` lacks stay. Symbolic links are copied as links where the system
// allows it (POSIX) and left out where it does not (Windows), and are never
// followed on either side: each entry is opened below its opened parent (see
// platform/directory.h), a link in the way at the target is replaced, not
// written through, and neither `from` nor `to` may itself be a link.
// Permission bits are carried over, modification times are not. `from` must
// be a directory. The first entry that fails ends the copy with its error;
// what was copied before it stays.
[[nodiscard]] Status copyTree(const std::filesystem::path& from,
                              const std::filesystem::path& to,
                              const TreeCopyOptions& options = {});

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
