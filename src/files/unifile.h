// Uniform file access: one way to open a file whether it lies on a local
// disk, on an SMB share or behind an HTTP address.
//
// `newUniFiler` decides from the name alone which kind of place it denotes,
// opens the file there and gives a `uniFile` with Read, Write and Close.
// Whatever a share file needs besides the file itself (connection, session,
// mounted share) belongs to that uniFile and is released by its Close. A
// uniFile is used from one thread: one successful open, any number of reads
// and writes, one Close.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/file.h"

namespace vorlo {

// The open parameters, filled by the caller. A target is opened for reading
// and writing unless `readOnly` asks for reading only; `addFlag` adds further
// flags (see platform/file.h).
struct uniFilerInput {
  std::string fileName;  // a local path, a share path or an HTTP address
  std::string userName;  // SMB login; share paths only
  std::string password;  // SMB login; share paths only
  int addFlag = 0;       // further open-mode flags: 0, kOpenAppend, ...
  bool create = false;   // create the file when it does not exist
  // Open for reading only, so that read rights on the file suffice (the
  // update list). Without it the file is opened for reading and writing.
  bool readOnly = false;
};

// The target kind of a file name.
enum class osType { local = 0, samba = 1, http = 2 };
// The name of a target kind: "local", "samba" or "http".
std::string_view osTypeName(osType type);

// The target kind of `fileName`, from its leading characters only.
osType detectTargetType(std::string_view fileName);

// Opens `input.fileName` on its target. The error texts are those of the
// target's opener; a failed open leaves nothing open.
[[nodiscard]] Result<std::unique_ptr<uniFile>> newUniFiler(
    const uniFilerInput& input);

// The one implementation of uniFile: the opened target and the function that
// releases what was opened for it (the share connection), run after the
// target is closed.
class ufr final : public uniFile {
 public:
  ufr(std::string fileName, std::unique_ptr<uniFile> fi,
      std::function<Status()> close);
  ~ufr() override;
  ufr(const ufr&) = delete;
  ufr& operator=(const ufr&) = delete;

  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer) override;
  Result<std::size_t> Write(std::string_view bytes) override;
  Status Close() override;

 private:
  std::string fileName_;
  std::unique_ptr<uniFile> fi_;
  std::function<Status()> close_;
  bool closed_ = false;
};

// An in-memory file: the body of an HTTP response. Writes are appended behind
// the unread bytes and never sent anywhere.
class bufferCloser final : public uniFile {
 public:
  explicit bufferCloser(std::string buf) : buf_(std::move(buf)) {}
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer) override;
  Result<std::size_t> Write(std::string_view bytes) override;
  Status Close() override;

 private:
  std::string buf_;
  std::size_t readPos_ = 0;
};

// The open mode of `input`: read-write (unless `input.readOnly`), plus
// create-if-missing when `input.create` is set, plus `input.addFlag`.
int openMode(const uniFilerInput& input);

// Opens a local file with the open mode of `input` and permission 0644.
[[nodiscard]] Result<std::unique_ptr<uniFile>> localFiler(
    const uniFilerInput& input);

// Reads `file` to its end. For callers that need the whole content.
[[nodiscard]] Result<std::string> readAll(uniFile& file);

}  // namespace vorlo
