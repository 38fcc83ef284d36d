#include "update/file_tree.h"

#include <system_error>
#include <vector>

#include "common/format.h"
#include "platform/directory.h"
#include "platform/platform.h"

namespace vorlo {
namespace fs = std::filesystem;

namespace {

// "<operation> <path>: <reason>".
Error treeError(std::string_view operation, const fs::path& path,
                const Error& cause) {
  return errorf("%s %s: %s",
                {operation, platform::pathToUtf8(path), cause.message()});
}

class TreeCopy {
 public:
  explicit TreeCopy(const TreeCopyOptions& options) : options_(options) {}

  // Copies the entries of opened directory `from` into opened `to`.
  Status entries(const platform::Directory& from, const fs::path& fromPath,
                 const platform::Directory& to, const fs::path& toPath) {
    Result<std::vector<fs::path>> names = from.names();
    if (!names)
      return std::unexpected(treeError("read", fromPath, names.error()));
    for (const fs::path& name : *names) {
      if (Status copied = entry(from, fromPath / name, to, toPath / name, name);
          !copied) {
        return copied;
      }
    }
    return {};
  }

 private:
  Status entry(const platform::Directory& from, const fs::path& source,
               const platform::Directory& to, const fs::path& target,
               const fs::path& name) {
    announce(source);
    Result<platform::DirectoryEntry> opened = from.openEntry(name);
    if (!opened)
      return std::unexpected(treeError("open", source, opened.error()));

    switch (opened->kind) {
      case platform::EntryKind::link: {
        if (!opened->linkTarget) {
          if (options_.linkSkipped) options_.linkSkipped(source);
          return {};
        }
        announce(target);
        if (Status made = to.makeLink(name, *opened->linkTarget); !made) {
          return std::unexpected(treeError("copy", source, made.error()));
        }
        return {};
      }
      case platform::EntryKind::directory: {
        announce(target);
        Result<platform::Directory> made =
            to.makeDirectory(name, opened->permissions);
        if (!made)
          return std::unexpected(treeError("create", target, made.error()));
        return entries(*opened->directory, source, *made, target);
      }
      case platform::EntryKind::file: {
        announce(target);
        Result<platform::OpenedFile> made =
            to.createFile(name, opened->permissions);
        if (!made)
          return std::unexpected(treeError("copy", source, made.error()));
        if (Status written = opened->file->copyTo(*made); !written) {
          return std::unexpected(treeError("copy", source, written.error()));
        }
        if (Status closed = made->close(); !closed) {
          return std::unexpected(treeError("copy", source, closed.error()));
        }
        return {};
      }
      case platform::EntryKind::other:
        break;
    }
    return std::unexpected(errorf(
        "copy %s: %s", {platform::pathToUtf8(source), "not a regular file"}));
  }

  void announce(const fs::path& path) const {
    if (options_.beforeOpen) options_.beforeOpen(path);
  }

  const TreeCopyOptions& options_;
};

}  // namespace

Status copyTree(const fs::path& from, const fs::path& to,
                const TreeCopyOptions& options) {
  Result<platform::Directory> source = platform::Directory::open(from);
  if (!source) return std::unexpected(treeError("stat", from, source.error()));
  Result<fs::perms> permissions = source->permissions();
  if (!permissions) {
    return std::unexpected(treeError("stat", from, permissions.error()));
  }
  Result<platform::Directory> target = platform::Directory::create(to);
  if (!target) return std::unexpected(treeError("create", to, target.error()));
  if (Status set = target->setPermissions(*permissions); !set) {
    return std::unexpected(treeError("chmod", to, set.error()));
  }
  return TreeCopy(options).entries(*source, from, *target, to);
}

TreeOwner::~TreeOwner() {
  if (path_.empty()) return;
  // The overload with an error code is used because an exception leaving a destructor would end
  // the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace vorlo
