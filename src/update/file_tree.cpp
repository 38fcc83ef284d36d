/*
 * Copies a directory tree entry by entry, descending into real subdirectories, and removes an
 * owned tree when its owner is destroyed. copyTree checks and prepares the two top directories,
 * then hands over to a recursive helper that expects its target to exist. Filesystem errors are
 * gathered in error codes and turned into a message naming the operation and path, and the first
 * one travels up through the recursion unchanged.
 */
#include "update/file_tree.h"

#include <system_error>

#include "common/format.h"
#include "platform/platform.h"

namespace vorlo {
namespace fs = std::filesystem;

namespace {

// "<operation> <path>: <reason>".
Error treeError(std::string_view operation, const fs::path& path,
                const std::error_code& ec) {
  return errorf("%s %s: %s",
                {operation, platform::pathToUtf8(path), ec.message()});
}

// Copies the entries of directory `from` into existing directory `to`.
Status copyEntries(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(treeError("open", from, ec));
  // On an error, increment turns the iterator into the end iterator. The loop then ends as if the
  // directory were finished, and only the check of ec after it tells the two apart.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(treeError("stat", source, ec));

    // A link at the target is replaced, never written through; a link in
    // the source is copied as a link and replaces any non-directory.
    const fs::file_status existing = fs::symlink_status(target, ec);
    // A missing target makes all of these tests false. A directory in the place of a source link
    // is not removed, so making the link then fails and the copy stops.
    if (fs::is_symlink(existing) ||
        (fs::is_symlink(status) && fs::exists(existing) &&
         !fs::is_directory(existing))) {
      fs::remove(target, ec);
      if (ec) return std::unexpected(treeError("remove", target, ec));
    }

    // The status was taken without following links, so a link to a directory is recreated here and
    // never descended into; links that form a loop cannot cause endless recursion.
    if (fs::is_symlink(status)) {
      fs::copy_symlink(source, target, ec);
      if (ec) return std::unexpected(treeError("copy", source, ec));
    } else if (fs::is_directory(status)) {
      // Passing source gives a new directory its attributes. A directory that already exists is no
      // error and keeps its own.
      fs::create_directory(target, source, ec);
      if (ec) return std::unexpected(treeError("create", target, ec));
      if (!fs::is_directory(target)) {
        return std::unexpected(
            errorf("create %s: %s",
                   {platform::pathToUtf8(target), "not a directory"}));
      }
      if (Status copied = copyEntries(source, target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(treeError("copy", source, ec));
    } else {
      // Pipes, sockets and devices end the copy with an error instead of being skipped.
      return std::unexpected(errorf(
          "copy %s: %s", {platform::pathToUtf8(source), "not a regular file"}));
    }
  }
  if (ec) return std::unexpected(treeError("read", from, ec));
  return {};
}

}  // namespace

Status copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Unlike the entries below it, from is looked up through links, so it may itself be a link to a
  // directory.
  const fs::file_status status = fs::status(from, ec);
  if (ec) return std::unexpected(treeError("stat", from, ec));
  if (!fs::is_directory(status)) {
    return std::unexpected(
        errorf("copy %s: %s", {platform::pathToUtf8(from), "not a directory"}));
  }
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(treeError("create", to, ec));
  if (!fs::is_directory(to, ec)) {
    return std::unexpected(
        errorf("create %s: %s", {platform::pathToUtf8(to), "not a directory"}));
  }
  // create_directories gives default permissions, so those of from are set here, also when to
  // existed before.
  fs::permissions(to, status.permissions(), ec);
  if (ec) return std::unexpected(treeError("chmod", to, ec));
  return copyEntries(from, to);
}

TreeOwner::~TreeOwner() {
  if (path_.empty()) return;
  // The overload with an error code is used because an exception leaving a destructor would end
  // the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace vorlo
