// Files through CreateFileW: local files and files on shares alike.
// Appends are shared appends (platform/shared_append.h).
#include <windows.h>

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/shared_append.h"
#include "platform/utf16.h"
#include "platform/windows_api.h"

namespace vorlo::platform {
namespace {

// Readers and writers of other processes are let in, as on POSIX.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD disposition(int flags) {
  const bool create = (flags & kOpenCreate) != 0;
  const bool truncate = (flags & kOpenTruncate) != 0;
  if (create) return truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
  return truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

// An open file handle with the stream operations of a uniFile.
class HandleFile final : public uniFile {
 public:
  explicit HandleFile(HANDLE handle) : handle_(handle) {}
  ~HandleFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HandleFile(const HandleFile&) = delete;
  HandleFile& operator=(const HandleFile&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    DWORD read = 0;
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(handle_, buffer.data(), wanted, &read, nullptr)) {
      return fail(windowsErrorText(GetLastError()));
    }
    if (read == 0) return std::unexpected(endOfFile());
    return static_cast<std::size_t>(read);
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    return writeAll(handle_, bytes);
  }

  Status Close() override {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (handle != INVALID_HANDLE_VALUE && !CloseHandle(handle)) {
      return fail(windowsErrorText(GetLastError()));
    }
    return {};
  }

  static Result<std::size_t> writeAll(HANDLE handle, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(
          std::min<std::size_t>(bytes.size() - written, 1u << 30));
      if (!WriteFile(handle, bytes.data() + written, chunk, &n, nullptr)) {
        return fail(windowsErrorText(GetLastError()));
      }
      written += n;
    }
    return written;
  }

 private:
  HANDLE handle_;
};

// A file opened for one entry of a shared append.
class ExclusiveHandle final : public ExclusiveFile {
 public:
  explicit ExclusiveHandle(HANDLE handle) : handle_(handle) {}
  ~ExclusiveHandle() override { (void)close(); }
  ExclusiveHandle(const ExclusiveHandle&) = delete;
  ExclusiveHandle& operator=(const ExclusiveHandle&) = delete;

  // With append-only access every write lands at the end of the file as
  // the server knows it; the position is moved there as well.
  Status seekToEnd() override {
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(handle_, end, nullptr, FILE_END)) {
      return fail(windowsErrorText(GetLastError()));
    }
    return {};
  }

  Status writeAll(std::string_view bytes) override {
    Result<std::size_t> written = HandleFile::writeAll(handle_, bytes);
    if (!written) return std::unexpected(written.error());
    return {};
  }

  Status close() override {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE && !CloseHandle(handle)) {
      return fail(windowsErrorText(GetLastError()));
    }
    return {};
  }

 private:
  HANDLE handle_;
};

// Opens `path` for one entry: append-only access, other writers shut out
// by the share mode (readers let in).
ExclusiveOpen exclusiveOpen(const WindowsFileApi& api, std::wstring path,
                            int flags) {
  return [&api, path = std::move(path),
          flags]() -> std::expected<std::unique_ptr<ExclusiveFile>,
                                    ExclusiveOpenFailure> {
    const HANDLE handle = api.createFile(
        path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
        disposition(flags & ~kOpenTruncate), FILE_ATTRIBUTE_NORMAL);
    if (handle != INVALID_HANDLE_VALUE) {
      return std::make_unique<ExclusiveHandle>(handle);
    }
    const DWORD code = api.lastError();
    return std::unexpected(ExclusiveOpenFailure{
        Error(windowsErrorText(code)), code == ERROR_SHARING_VIOLATION});
  };
}

}  // namespace

Result<std::unique_ptr<uniFile>> openWindowsFile(
    const WindowsFileApi& api, const SharedAppendPolicy& policy,
    const std::wstring& path, int flags) {
  if (flags & kOpenAppend) {
    return openSharedAppend(exclusiveOpen(api, path, flags), policy);
  }
  DWORD access = GENERIC_READ;
  if (flags & kOpenReadWrite) access |= GENERIC_WRITE;
  const HANDLE handle =
      api.createFile(path.c_str(), access, kShareAll, disposition(flags),
                     FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(windowsErrorText(api.lastError()));
  }
  return std::make_unique<HandleFile>(handle);
}

}  // namespace vorlo::platform
