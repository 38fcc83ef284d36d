#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/platform.h"

namespace vorlo::platform {

Result<std::string> hostName() {
  char buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof buffer;
  if (!GetComputerNameA(buffer, &size)) {
    return fail(lastErrorText());
  }
  return std::string(buffer, size);
}

void setSilentMode() {
  HWND window = GetConsoleWindow();
  if (window == nullptr) {
    return;
  }
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // A console that a command prompt opened stays visible; only a console the
  // updater got for itself (started from the scheduler or Explorer) hides.
  if (owner == GetCurrentProcessId()) {
    ShowWindowAsync(window, SW_HIDE);
  }
}

char pathSeparator() { return '\\'; }

LocalTime localTime(std::time_t when) {
  LocalTime result;
  localtime_s(&result.fields, &when);
  std::tm utc{};
  gmtime_s(&utc, &when);
  utc.tm_isdst = result.fields.tm_isdst;
  // The offset is the difference between the same instant read as local and
  // as UTC time.
  result.utcOffsetSeconds =
      static_cast<long>(std::difftime(when, std::mktime(&utc)));
  return result;
}

Result<std::filesystem::path> makeUniqueDirectory(
    const std::filesystem::path& parent, std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        parent / (std::string(prefix) + std::to_string(random() % 1000000000));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      return candidate;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(lastErrorText());
    }
  }
  return fail("no unused directory name found");
}

namespace {

// A C runtime file descriptor with the stream operations of a uniFile.
class DescriptorFile final : public uniFile {
 public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  ~DescriptorFile() override {
    if (fd_ >= 0) _close(fd_);
  }
  DescriptorFile(const DescriptorFile&) = delete;
  DescriptorFile& operator=(const DescriptorFile&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    const int n = _read(
        fd_, buffer.data(),
        static_cast<unsigned>(std::min<std::size_t>(buffer.size(), 1u << 30)));
    if (n < 0) return fail(errnoText(errno));
    if (n == 0) return std::unexpected(endOfFile());
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const int n = _write(fd_, bytes.data() + written,
                           static_cast<unsigned>(std::min<std::size_t>(
                               bytes.size() - written, 1u << 30)));
      if (n < 0) return fail(errnoText(errno));
      written += static_cast<std::size_t>(n);
    }
    return written;
  }

  Status Close() override {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && _close(fd) != 0) return fail(errnoText(errno));
    return {};
  }

 private:
  int fd_;
};

int nativeOpenFlags(int flags) {
  int native = _O_BINARY | _O_NOINHERIT;
  native |= (flags & kOpenReadWrite) ? _O_RDWR : _O_RDONLY;
  if (flags & kOpenCreate) native |= _O_CREAT;
  if (flags & kOpenTruncate) native |= _O_TRUNC;
  if (flags & kOpenAppend) native |= _O_APPEND;
  return native;
}

}  // namespace

Result<std::unique_ptr<uniFile>> openLocalFile(const std::string& path,
                                               int flags, int permission) {
  // Windows knows only the owner's write bit: 0644 gives a writable file.
  const int mode = (permission & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  const std::wstring widePath =
      std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
  const int fd = _wopen(widePath.c_str(), nativeOpenFlags(flags), mode);
  if (fd < 0) return fail(errnoText(errno));
  return std::make_unique<DescriptorFile>(fd);
}

Result<void*> loadLibrary(const char* name) {
  HMODULE module = LoadLibraryA(name);
  if (module == nullptr) return fail(lastErrorText());
  return static_cast<void*>(module);
}

void* librarySymbol(void* library, const char* symbol) {
  const FARPROC address = GetProcAddress(static_cast<HMODULE>(library), symbol);
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address));
}

void unloadLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

// A write to a pipe without a reader fails with an error here; no signal.
void ignoreBrokenPipe() {}

std::string lastErrorText() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

}  // namespace vorlo::platform
