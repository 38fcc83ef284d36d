// Files through CreateFileW: local files and files on shares alike.
#include <windows.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/file.h"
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

// Opens `path` for appending with write access denied to every other
// process, retrying a sharing violation (another writer is appending) after
// short random pauses until kSharedAppendBound of pauses has passed.
Result<HANDLE> openForAppend(const WindowsFileApi& api, Clock& waiter,
                             const std::wstring& path, int flags) {
  static thread_local std::minstd_rand random(
      static_cast<unsigned>(GetCurrentProcessId()) ^
      static_cast<unsigned>(GetTickCount64()));
  std::chrono::milliseconds waited{0};
  for (int attempt = 1;; ++attempt) {
    // Append-only access: every write lands at the end of the file.
    const HANDLE handle = api.createFile(
        path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
        disposition(flags & ~kOpenTruncate), FILE_ATTRIBUTE_NORMAL);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD code = api.lastError();
    if (code != ERROR_SHARING_VIOLATION) return fail(windowsErrorText(code));
    if (waited >= kSharedAppendBound) {
      return fail(windowsErrorText(code) + " (still in use after " +
                  std::to_string(waited.count() / 1000) + " s)");
    }
    const std::chrono::milliseconds pause =
        sharedAppendPause(attempt, static_cast<unsigned>(random()));
    waiter.wait(pause);
    waited += pause;
  }
}

// A file that many processes append to: each Write is one whole entry,
// written under a share mode that keeps other writers out, so entries of
// concurrent writers never overwrite or split each other. Nothing stays open
// between writes.
class SharedAppendFile final : public uniFile {
 public:
  SharedAppendFile(const WindowsFileApi& api, Clock& waiter, std::wstring path,
                   int flags)
      : api_(api), waiter_(waiter), path_(std::move(path)), flags_(flags) {}

  Result<std::size_t> Read(std::span<char>) override {
    return fail("the file is open for appending only");
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    if (closed_) return fail("the file is closed");
    Result<HANDLE> handle = openForAppend(api_, waiter_, path_, flags_);
    if (!handle) return std::unexpected(handle.error());
    LARGE_INTEGER end{};
    SetFilePointerEx(*handle, end, nullptr, FILE_END);
    Result<std::size_t> written = HandleFile::writeAll(*handle, bytes);
    if (!CloseHandle(*handle) && written) {
      return fail(windowsErrorText(GetLastError()));
    }
    return written;
  }

  Status Close() override {
    closed_ = true;
    return {};
  }

 private:
  const WindowsFileApi& api_;
  Clock& waiter_;
  std::wstring path_;
  int flags_;
  bool closed_ = false;
};

}  // namespace

std::chrono::milliseconds sharedAppendPause(int attempt, unsigned random) {
  const int shift = std::clamp(attempt - 1, 0, 6);
  const unsigned cap = std::min(5u << shift, 200u);
  return std::chrono::milliseconds(1 + random % cap);
}

Result<std::unique_ptr<uniFile>> openWindowsFile(const WindowsFileApi& api,
                                                 Clock& waiter,
                                                 const std::wstring& path,
                                                 int flags) {
  if (flags & kOpenAppend) {
    // Opened once now, so a missing file is created (or reported) at once.
    Result<HANDLE> handle = openForAppend(api, waiter, path, flags);
    if (!handle) return std::unexpected(handle.error());
    CloseHandle(*handle);
    return std::make_unique<SharedAppendFile>(api, waiter, path, flags);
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
