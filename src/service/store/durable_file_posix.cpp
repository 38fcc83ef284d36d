#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/format.h"
#include "common/scope_exit.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "service/store/durable_file.h"

namespace vorlo::service {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";

// Writes all of `content` to `fd`; false with errno set on failure.
bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::atomic<unsigned long> temporaryCounter{0};

}  // namespace

Error pathError(std::string_view action, const std::filesystem::path& path) {
  return platform::osError(std::string(action) + " " + path.string(), errno);
}

Status syncDirectory(const std::filesystem::path& directory) {
  platform::UniqueFd fd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(pathError("opening directory", directory));
  if (::fsync(fd.get()) != 0) {
    return fail(pathError("syncing directory", directory));
  }
  return {};
}

Status syncFile(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathError("opening", path));
  if (::fsync(fd.get()) != 0) return fail(pathError("syncing", path));
  return {};
}

Status writeFileDurably(const std::filesystem::path& path,
                        std::string_view content, int mode, Flush flush) {
  const std::filesystem::path directory =
      path.has_parent_path() ? path.parent_path() : ".";
  const std::string temporaryName =
      "." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
      std::to_string(temporaryCounter.fetch_add(1)) + std::string(kTempSuffix);
  const std::filesystem::path temporary = directory / temporaryName;

  platform::UniqueFd fd(::open(temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                               static_cast<mode_t>(mode)));
  if (!fd) return fail(pathError("creating", temporary));
  bool keepTemporary = false;
  const ScopeExit removeTemporary([&] {
    if (!keepTemporary) ::unlink(temporary.c_str());
  });
  if (!writeAll(fd.get(), content) ||
      (flush == Flush::kYes && ::fsync(fd.get()) != 0)) {
    return fail(pathError("writing", temporary));
  }
  if (!fd.close()) return fail(pathError("closing", temporary));
  // A link planted at the final name would be replaced by the rename, not
  // followed; it is refused all the same, as a sign that someone meddles.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
    return fail(errorf("%s is a symbolic link", {path.string()}));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(pathError("renaming over", path));
  }
  keepTemporary = true;
  if (flush == Flush::kNo) return {};
  return syncDirectory(directory);
}

Result<std::string> readWholeFile(const std::filesystem::path& path,
                                  std::size_t limit) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(pathError("opening", path));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(pathError("reading", path));
  if (!S_ISREG(opened.st_mode)) {
    return fail(errorf("%s is not a regular file", {path.string()}));
  }
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("reading", path));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > limit) {
      return fail(errorf("%s is larger than %s bytes",
                         {path.string(), std::to_string(limit)}));
    }
  }
  return content;
}

void removeTemporaryFiles(const std::filesystem::path& directory) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > kTempSuffix.size() && name.front() == '.' &&
        name.ends_with(kTempSuffix) && it->is_regular_file(ec)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

Result<platform::UniqueFd> openDirectoryNoFollow(
    const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return fail(errorf("%s is not an absolute path", {path.string()}));
  }
  platform::UniqueFd current(
      ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!current) return fail(pathError("opening", "/"));
  for (const std::filesystem::path& element : path.relative_path()) {
    if (element.empty() || element == ".") continue;
    platform::UniqueFd next(
        ::openat(current.get(), element.c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!next) return fail(pathError("opening", path));
    current = std::move(next);
  }
  return current;
}

Result<platform::UniqueFd> openRegularAt(int directory, const std::string& name,
                                         int flags, mode_t mode,
                                         const std::filesystem::path& shown) {
  platform::UniqueFd fd(
      ::openat(directory, name.c_str(),
               flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) return fail(pathError("opening", shown));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(pathError("reading", shown));
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    return fail(
        errorf("%s is not a regular file of its own", {shown.string()}));
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(pathError("opening", shown));
  }
  return fd;
}

Result<platform::UniqueFd> openFileNoFollow(const std::filesystem::path& path) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(pathError("opening", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(errorf("%s is not a regular file", {path.string()}));
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(pathError("opening", path));
  }
  return fd;
}

Result<platform::UniqueFd> createFileForWriting(
    const std::filesystem::path& path, mode_t mode) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(pathError("creating", path));
  // The permission of a file that was there already, and one the umask cut.
  ::fchmod(fd.get(), mode);
  return fd;
}

bool flushDescriptor(int fd) { return ::fsync(fd) == 0; }

Result<bool> renameInDirectory(int directory, const std::string& from,
                               const std::string& to,
                               const std::filesystem::path& shown) {
  // renameat() acts on the names in `directory` and follows no link.
  if (::renameat(directory, from.c_str(), directory, to.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) return false;
  return fail(pathError("rotating", shown));
}

Result<bool> removeInDirectory(int directory, const std::string& name,
                               const std::filesystem::path& shown) {
  if (::unlinkat(directory, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(pathError("removing", shown));
}

std::size_t openFileSize(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

bool writeAllTo(int fd, std::string_view data) { return writeAll(fd, data); }

}  // namespace vorlo::service
