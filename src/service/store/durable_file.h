// Crash-safe file updates and the small file helpers of the service.
//
// writeFileDurably writes the new content to a temporary file in the same
// directory, flushes it to the disk, renames it over the old file and flushes
// the directory, so that after a crash at any moment the file holds either the
// old or the new content, never a mix. Temporary files that a crash leaves
// behind begin with a dot and end in ".tmp"; removeTemporaryFiles clears them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace vorlo::service {

// Whether written data is flushed to the disk before a write returns.
enum class Flush { kYes, kNo };

// Replaces `path` with `content` atomically and, with Flush::kYes, durably;
// `mode` is the permission of the new file. With Flush::kNo the replacement
// is still atomic for a crash of the process, not for a crash of the
// machine. A symbolic link at `path` is refused. The error names the path.
[[nodiscard]] Status writeFileDurably(const std::filesystem::path& path,
                                      std::string_view content, int mode = 0644,
                                      Flush flush = Flush::kYes);

// Largest file that readWholeFile reads unless told otherwise.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} * 1024 * 1024;

// The whole content of the regular file `path`; fails when it holds more
// than `limit` bytes, and when `path` is a symbolic link (which is not
// followed) or anything but a regular file. The error names the path.
[[nodiscard]] Result<std::string> readWholeFile(
    const std::filesystem::path& path, std::size_t limit = kMaxReadBytes);

// Flushes the directory entry list of `directory` to the disk.
[[nodiscard]] Status syncDirectory(const std::filesystem::path& directory);

// Flushes the content of the file `path` to the disk.
[[nodiscard]] Status syncFile(const std::filesystem::path& path);

// Removes the temporary files of writeFileDurably left in `directory`.
void removeTemporaryFiles(const std::filesystem::path& directory);

// Opens the directory `path` (absolute) one element at a time from "/",
// following no symbolic link at any step, so a link placed anywhere on the
// way is refused rather than followed.
[[nodiscard]] Result<platform::UniqueFd> openDirectoryNoFollow(
    const std::filesystem::path& path);

// Opens `name` in the directory `directory` (a descriptor) with `flags`
// (created with `mode` when O_CREAT is among them) without following a
// link and without waiting: anything but a regular file with one name (a
// FIFO, a device, a socket, a link, a hard link to a file elsewhere) is
// refused. The descriptor returned blocks as usual. `shown` names the file
// in the error.
[[nodiscard]] Result<platform::UniqueFd> openRegularAt(
    int directory, const std::string& name, int flags, mode_t mode,
    const std::filesystem::path& shown);

// Opens the regular file `path` for reading without following a link at
// its last element and without waiting (a FIFO is refused, not waited
// for); the descriptor returned blocks as usual. The error names the path.
[[nodiscard]] Result<platform::UniqueFd> openFileNoFollow(
    const std::filesystem::path& path);

// Creates `path` for writing (emptied when it exists) with the permission
// `mode`. The error names the path.
[[nodiscard]] Result<platform::UniqueFd> createFileForWriting(
    const std::filesystem::path& path, mode_t mode);

// Flushes what was written to the descriptor `fd` to the disk; false on
// failure.
bool flushDescriptor(int fd);

// Renames `from` to `to` in the open directory `directory`, replacing `to`
// and following no link; false when there is no `from`. The error
// ("rotating <shown>: ...") names `shown`.
[[nodiscard]] Result<bool> renameInDirectory(
    int directory, const std::string& from, const std::string& to,
    const std::filesystem::path& shown);

// Removes `name` from the open directory `directory`; false when there is
// none. The error ("removing <shown>: ...") names `shown`.
[[nodiscard]] Result<bool> removeInDirectory(
    int directory, const std::string& name, const std::filesystem::path& shown);

// The size of the open file `fd`; 0 when it cannot be told.
std::size_t openFileSize(int fd);

// Writes all of `data` to `fd`; false with errno set on failure.
bool writeAllTo(int fd, std::string_view data);

// The error of the current errno for `action` on `path`:
// "<action> <path>: <reason>".
Error pathError(std::string_view action, const std::filesystem::path& path);

}  // namespace vorlo::service
