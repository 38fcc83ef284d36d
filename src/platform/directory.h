// Directories opened without following links, and the entries in them.
//
// The updater runs as root (SYSTEM on Windows) and copies folders that others
// may write, such as an integration's logs. A name that was looked at and then
// used again by path may by then be a link to anywhere, so here nothing is
// used by path twice: each entry is opened below its opened parent, never
// through a link, and what it is comes from the opened entry itself. On POSIX
// systems every entry is opened relative to its parent's descriptor
// (openat, O_NOFOLLOW); on Windows relative to its parent's handle
// (NtCreateFile), with reparse points (links, junctions) opened as
// themselves and directories in use held against renaming.
//
// directory_posix.cpp and directory_win32.cpp implement it. Errors carry the
// system's own text; callers add the path.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"

namespace vorlo::platform {

// What an opened entry is. `link` is a symbolic link (POSIX) or any reparse
// point (Windows), never followed.
enum class EntryKind { file, directory, link, other };

// A regular file opened for reading or for writing.
class OpenedFile {
 public:
  struct Handle;
  explicit OpenedFile(std::unique_ptr<Handle> handle);
  ~OpenedFile();
  OpenedFile(OpenedFile&&) noexcept;
  OpenedFile& operator=(OpenedFile&&) noexcept;

  // Writes every byte of this file, from its start, to `target`.
  [[nodiscard]] Status copyTo(OpenedFile& target);
  // Closes the file; the result is the system's close result.
  Status close();

 private:
  std::unique_ptr<Handle> handle_;
};

struct DirectoryEntry;

// An opened directory. Move-only; closed when it goes away.
class Directory {
 public:
  struct Handle;
  explicit Directory(std::unique_ptr<Handle> handle);
  ~Directory();
  Directory(Directory&&) noexcept;
  Directory& operator=(Directory&&) noexcept;

  // Opens the directory `path`. Its last component is not followed: a link
  // there is refused. The ones above it are the caller's to trust.
  [[nodiscard]] static Result<Directory> open(
      const std::filesystem::path& path);
  // Creates the directory `path` when missing, with any missing parents,
  // then opens it as `open` does. A new one is its owner's alone until
  // setPermissions.
  [[nodiscard]] static Result<Directory> create(
      const std::filesystem::path& path);

  // The names of its entries, without "." and "..".
  [[nodiscard]] Result<std::vector<std::filesystem::path>> names() const;
  // Opens the entry `name` without following it.
  [[nodiscard]] Result<DirectoryEntry> openEntry(
      const std::filesystem::path& name) const;

  // Opens the directory `name`, created with `permissions` when missing. A
  // link in its place is replaced by a new directory; anything else that is
  // not a directory is refused.
  [[nodiscard]] Result<Directory> makeDirectory(
      const std::filesystem::path& name,
      std::filesystem::perms permissions) const;
  // Opens the file `name` for writing, emptied, with `permissions`; created
  // when missing. A link in its place is replaced by a new file, never
  // written through; a directory or other kind of entry is refused.
  [[nodiscard]] Result<OpenedFile> createFile(
      const std::filesystem::path& name,
      std::filesystem::perms permissions) const;
  // Makes `name` a link with the text `target`, replacing any entry there
  // but a directory.
  [[nodiscard]] Status makeLink(const std::filesystem::path& name,
                                const std::filesystem::path& target) const;

  // The directory's own permission bits.
  [[nodiscard]] Result<std::filesystem::perms> permissions() const;
  [[nodiscard]] Status setPermissions(std::filesystem::perms permissions) const;

 private:
  std::unique_ptr<Handle> handle_;
};

// One entry of a directory, as opened.
struct DirectoryEntry {
  EntryKind kind = EntryKind::other;
  // The permission bits of a file or directory.
  std::filesystem::perms permissions = std::filesystem::perms::none;
  // The opened directory (kind `directory`) or file (kind `file`).
  std::optional<Directory> directory;
  std::optional<OpenedFile> file;
  // The text of a link, where this system copies links as links; empty
  // where it does not (Windows), and the link is then left out.
  std::optional<std::filesystem::path> linkTarget;
};

}  // namespace vorlo::platform
