#include "service/store/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "service/store/durable_file.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder on the way down: which it is, and the folders below it that are
// still to be removed.
struct Level {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // in the folder above
  std::vector<std::string> folders;
  bool listed = false;
};

// Unlinks every entry of the open folder `folder` that is not a folder, and
// returns the names of the folders in it.
Result<std::vector<std::string>> clearFiles(int folder, const fs::path& shown) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(pathError("reading", shown));
  DIR* list = ::fdopendir(copy);
  if (list == nullptr) {
    ::close(copy);
    return fail(pathError("reading", shown));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(list)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int readError = errno;
  ::closedir(list);
  if (readError != 0) {
    errno = readError;
    return fail(pathError("reading", shown));
  }
  std::vector<std::string> folders;
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(pathError("looking at", shown / name));
    }
    if (S_ISDIR(info.st_mode)) {
      folders.push_back(name);
    } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(pathError("removing", shown / name));
    }
  }
  return folders;
}

fs::path shownAt(const fs::path& top, const std::vector<Level>& levels) {
  fs::path shown = top;
  for (std::size_t i = 1; i < levels.size(); ++i) shown /= levels[i].name;
  return shown;
}

}  // namespace

Status removeTreeAt(int directory, const std::string& name,
                    const fs::path& shown) {
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(pathError("looking at", shown));
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(pathError("removing", shown));
    }
    return {};
  }
  // Only the folder being cleared is open; the way back up is "..", checked
  // against the folder it must lead to.
  platform::UniqueFd current(::openat(directory, name.c_str(), kOpenFolder));
  if (!current) return fail(pathError("opening", shown));
  std::vector<Level> levels;
  levels.push_back(Level{info.st_dev, info.st_ino, name, {}, false});
  while (true) {
    Level& level = levels.back();
    if (!level.listed) {
      auto folders = clearFiles(current.get(), shownAt(shown, levels));
      if (!folders) return fail(folders.error());
      level.folders = std::move(*folders);
      level.listed = true;
    }
    if (!level.folders.empty()) {
      const std::string next = std::move(level.folders.back());
      level.folders.pop_back();
      struct stat inner {};
      if (::fstatat(current.get(), next.c_str(), &inner, AT_SYMLINK_NOFOLLOW) !=
          0) {
        if (errno == ENOENT) continue;
        return fail(pathError("looking at", shownAt(shown, levels) / next));
      }
      platform::UniqueFd below(
          ::openat(current.get(), next.c_str(), kOpenFolder));
      struct stat opened {};
      if (!below || ::fstat(below.get(), &opened) != 0) {
        return fail(pathError("opening", shownAt(shown, levels) / next));
      }
      levels.push_back(Level{opened.st_dev, opened.st_ino, next, {}, false});
      current = std::move(below);
      continue;
    }
    // This folder is empty now: up to its parent, and remove it there.
    const fs::path here = shownAt(shown, levels);
    const std::string leaf = level.name;
    levels.pop_back();
    if (levels.empty()) {
      current.reset();
      if (::unlinkat(directory, leaf.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        return fail(pathError("removing", here));
      }
      return {};
    }
    platform::UniqueFd parent(::openat(current.get(), "..", kOpenFolder));
    struct stat reached {};
    if (!parent || ::fstat(parent.get(), &reached) != 0) {
      return fail(pathError("opening the folder above", here));
    }
    if (reached.st_dev != levels.back().device ||
        reached.st_ino != levels.back().inode) {
      return fail(
          Error(here.string() + " was moved while it was being removed"));
    }
    current = std::move(parent);
    if (::unlinkat(current.get(), leaf.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
      return fail(pathError("removing", here));
    }
  }
}

Status removeTreeNoFollow(const fs::path& path) {
  if (path.empty() || !path.has_filename()) {
    return fail(Error("cannot remove \"" + path.string() + "\""));
  }
  auto parent = openDirectoryNoFollow(path.parent_path());
  if (!parent) {
    struct stat info {};
    if (::lstat(path.parent_path().c_str(), &info) != 0 && errno == ENOENT) {
      return {};
    }
    return fail(parent.error());
  }
  return removeTreeAt(parent->get(), path.filename().string(), path);
}

}  // namespace vorlo::service
