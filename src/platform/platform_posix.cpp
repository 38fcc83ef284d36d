#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/open_flags_posix.h"
#include "platform/os_error.h"
#include "platform/platform.h"

namespace vorlo::platform {

Result<std::string> hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer) != 0) {
    return fail(lastErrorText());
  }
  // POSIX does not promise a terminator when the name is cut to fit, so the last byte is forced to
  // zero.
  buffer[sizeof buffer - 1] = '\0';
  return std::string(buffer);
}

// Consoles belong to terminals here; there is no window to hide.
void setSilentMode() {}

char pathSeparator() { return '/'; }

std::string_view systemName() { return "linux"; }

LocalTime localTime(std::time_t when) {
  LocalTime result;
  localtime_r(&when, &result.fields);
  // Seconds east of UTC, daylight saving included: 3600 for a zone one hour ahead.
  result.utcOffsetSeconds = result.fields.tm_gmtoff;
  return result;
}

Result<std::filesystem::path> makeUniqueDirectory(
    const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the six X in place, so the pattern must be a writable string and afterwards
  // holds the path: "/tmp/job_XXXXXX" may become "/tmp/job_a1B2c3".
  std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return fail(lastErrorText());
  }
  return std::filesystem::path(pattern);
}

void ignoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGPIPE, &ignore, nullptr);
}

std::string lastErrorText() { return errnoText(errno); }

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  return path.string();
}

Result<void*> loadLibrary(const char* name) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
  // the library's symbols out of the lookup of libraries loaded afterwards.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears it, so it is called once and the result kept.
    const char* text = dlerror();
    return fail(text != nullptr ? text : "unknown error");
  }
  return handle;
}

void* librarySymbol(void* library, const char* symbol) {
  return dlsym(library, symbol);
}

void unloadLibrary(void* library) { dlclose(library); }

namespace {

// A file descriptor with the stream operations of a uniFile.
class DescriptorFile final : public uniFile {
 public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  ~DescriptorFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  DescriptorFile(const DescriptorFile&) = delete;
  DescriptorFile& operator=(const DescriptorFile&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override {
    // A read of zero bytes returns 0, which the check below would report as the end of the data.
    if (buffer.empty()) return 0;
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(lastErrorText());
    if (n == 0) return std::unexpected(endOfFile());
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    std::size_t written = 0;
    // write may take fewer bytes than offered: if 4 of 10 go out, the next round starts at offset
    // 4 with 6 left. An error midway returns no count, though earlier bytes may already be in the
    // file.
    while (written < bytes.size()) {
      const ssize_t n =
          ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(lastErrorText());
      }
      written += static_cast<std::size_t>(n);
    }
    return written;
  }

  Status Close() override {
    const int fd = fd_;
    // Cleared before closing, so that neither a second Close nor the destructor closes a number
    // the system may have given to another file.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail(lastErrorText());
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<uniFile>> openLocalFile(const std::string& path,
                                               int flags, int permission) {
  // O_CLOEXEC keeps the descriptor out of programs started later. The permission matters only when
  // a file is created, and the umask may reduce it.
  const int fd = ::open(path.c_str(), posixOpenFlags(flags) | O_CLOEXEC,
                        static_cast<mode_t>(permission));
  if (fd < 0) return fail(lastErrorText());
  return std::make_unique<DescriptorFile>(fd);
}

Result<std::unique_ptr<uniFile>> openRegularFileForReading(
    const std::string& path) {
  // Without O_NONBLOCK opening a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(lastErrorText());
  // Owned from here on, so the early returns below close the descriptor; their error text is built
  // before that close can change errno.
  auto file = std::make_unique<DescriptorFile>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(lastErrorText());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  // O_NONBLOCK stays set: reading a regular file never waits anyway, and
  // clearing it would cost two more calls for every log of a fleet.
  return file;
}

std::filesystem::path ownProgramPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace vorlo::platform
