// The stream interface of an opened file, and the opener of local files.
//
// Every place a file can lie (a local disk, an SMB share, the body of an HTTP
// reply held in memory) is read and written through `uniFile`. The platform
// layer owns the interface because it implements the local kind; the files
// layer adds the other kinds and the opener that chooses among them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo {

// Open-mode flags, in the encoding the open parameters use. `kOpenReadWrite`
// absent means read-only; the others add to it.
inline constexpr int kOpenReadWrite = 0x2;
inline constexpr int kOpenCreate = 0x40;
inline constexpr int kOpenTruncate = 0x200;
inline constexpr int kOpenAppend = 0x400;

// The end of the data, reported by Read. One value for the whole program.
const Error& endOfFile();

// A readable, writable, closable stream. Every opened target (a local file, a
// file on a share, a buffer in memory) offers it.
class uniFile {
 public:
  virtual ~uniFile() = default;
  // Reads up to buffer.size() bytes at the current position. Returns the
  // number read; at the end of the data an error that `sameAs` endOfFile().
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Writes all of `bytes` at the current position, or at the end of the file
  // when it was opened for appending. Returns the number written.
  [[nodiscard]] virtual Result<std::size_t> Write(std::string_view bytes) = 0;
  // Releases the file and everything opened for it. Returns the file's own
  // close result. The object is not used afterwards.
  virtual Status Close() = 0;
};

namespace platform {

// Opens a local file (`path` in UTF-8). `flags` uses the encoding above; a
// created file gets `permission` (such as 0644). The error is the system's
// own text.
//
// On Windows a file opened for appending may be shared by many processes (a
// fleet's log on a mapped drive): each Write opens it anew with write access
// denied to others, writes at its end and closes it (see
// platform/windows_api.h).
[[nodiscard]] Result<std::unique_ptr<uniFile>> openLocalFile(
    const std::string& path, int flags, int permission);

// Opens a local regular file for reading. Anything else (a device, a FIFO, a
// folder) is refused with "not a regular file" before a byte is read, and
// opening it never waits for a writer.
[[nodiscard]] Result<std::unique_ptr<uniFile>> openRegularFileForReading(
    const std::string& path);

}  // namespace platform
}  // namespace vorlo
