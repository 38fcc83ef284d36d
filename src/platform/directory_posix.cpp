// Directories through descriptors: every entry is opened with openat below
// its parent's descriptor and O_NOFOLLOW, so no path is resolved twice.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/directory.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace vorlo::platform {
namespace fs = std::filesystem;

struct OpenedFile::Handle {
  UniqueFd fd;
};

struct Directory::Handle {
  UniqueFd fd;
};

namespace {

// The text for a link met where none is followed (O_NOFOLLOW says ELOOP).
constexpr const char* kLinkNotFollowed = "a link, not followed";

std::unexpected<Error> lastError() { return fail(errnoText(errno)); }

mode_t modeOf(fs::perms permissions) {
  return static_cast<mode_t>(permissions & fs::perms::mask);
}

fs::perms permsOf(const struct stat& info) {
  return static_cast<fs::perms>(info.st_mode & 07777);
}

// The kind of an entry without following it; nullopt when there is none.
Result<std::optional<mode_t>> typeAt(int directory, const char* name) {
  struct stat info {};
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return lastError();
  }
  return std::optional<mode_t>(info.st_mode & S_IFMT);
}

// Devices, FIFOs and sockets are never opened: opening one can wait or act.
bool openable(mode_t type) {
  return type == S_IFREG || type == S_IFDIR || type == S_IFLNK;
}

// openat without following a link and without waiting on a FIFO that was
// swapped in; the caller checks what the descriptor is.
int openNoFollow(int directory, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(directory, name,
                  flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A directory descriptor opened by openNoFollow, checked to be one.
Result<Directory> directoryFrom(int fd) {
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(owned.get(), &info) != 0) return lastError();
  if (!S_ISDIR(info.st_mode)) return fail("not a directory");
  auto handle = std::make_unique<Directory::Handle>();
  handle->fd = std::move(owned);
  return Directory(std::move(handle));
}

Result<std::string> readLinkAt(int directory, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(directory, name, text.data(), text.size());
    if (n < 0) return lastError();
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

Status writeAll(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

OpenedFile::OpenedFile(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}
OpenedFile::~OpenedFile() = default;
OpenedFile::OpenedFile(OpenedFile&&) noexcept = default;
OpenedFile& OpenedFile::operator=(OpenedFile&&) noexcept = default;

Status OpenedFile::copyTo(OpenedFile& target) {
  std::array<char, std::size_t{64} * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(handle_->fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return {};
    if (Status w = writeAll(target.handle_->fd.get(), buffer.data(),
                            static_cast<std::size_t>(n));
        !w) {
      return w;
    }
  }
}

Status OpenedFile::close() {
  if (!handle_->fd.valid()) return {};
  if (!handle_->fd.close()) return lastError();
  return {};
}

Directory::Directory(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}
Directory::~Directory() = default;
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;

Result<Directory> Directory::open(const fs::path& path) {
  const int fd = openNoFollow(AT_FDCWD, path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ELOOP) return fail(kLinkNotFollowed);
    return lastError();
  }
  return directoryFrom(fd);
}

Result<Directory> Directory::create(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
  return open(path);
}

Result<std::vector<fs::path>> Directory::names() const {
  // A description of its own, so that reading does not move the position of
  // the one held.
  const int fd =
      ::openat(handle_->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int saved = errno;
    ::close(fd);
    return fail(errnoText(saved));
  }
  std::vector<fs::path> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(std::string(name));
  }
  const int readError = errno;
  ::closedir(listing);
  if (readError != 0) return fail(errnoText(readError));
  return names;
}

Result<DirectoryEntry> Directory::openEntry(const fs::path& name) const {
  const int parent = handle_->fd.get();
  Result<std::optional<mode_t>> type = typeAt(parent, name.c_str());
  if (!type) return std::unexpected(type.error());
  if (!*type) return fail(errnoText(ENOENT));
  DirectoryEntry entry;
  if (!openable(**type)) return entry;

  const int fd = openNoFollow(parent, name.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno != ELOOP) return lastError();
    // A link, or one now: its text is copied, its target never read.
    Result<std::string> text = readLinkAt(parent, name.c_str());
    if (!text) return std::unexpected(text.error());
    entry.kind = EntryKind::link;
    entry.linkTarget = fs::path(std::move(*text));
    return entry;
  }
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(owned.get(), &info) != 0) return lastError();
  entry.permissions = permsOf(info);
  if (S_ISDIR(info.st_mode)) {
    Result<Directory> directory = directoryFrom(owned.release());
    if (!directory) return std::unexpected(directory.error());
    entry.kind = EntryKind::directory;
    entry.directory = std::move(*directory);
  } else if (S_ISREG(info.st_mode)) {
    auto handle = std::make_unique<OpenedFile::Handle>();
    handle->fd = std::move(owned);
    entry.kind = EntryKind::file;
    entry.file.emplace(std::move(handle));
  }
  return entry;
}

Result<Directory> Directory::makeDirectory(const fs::path& name,
                                           fs::perms permissions) const {
  const int parent = handle_->fd.get();
  // A link in the way is removed once; one that comes back is refused.
  for (int attempt = 0;; ++attempt) {
    if (::mkdirat(parent, name.c_str(), modeOf(permissions)) != 0 &&
        errno != EEXIST) {
      return lastError();
    }
    Result<std::optional<mode_t>> type = typeAt(parent, name.c_str());
    if (!type) return std::unexpected(type.error());
    if (*type && **type != S_IFDIR && **type != S_IFLNK) {
      return fail("not a directory");
    }
    const int fd = openNoFollow(parent, name.c_str(), O_RDONLY);
    if (fd >= 0) return directoryFrom(fd);
    if (errno != ELOOP) return lastError();
    if (attempt > 0) return fail(kLinkNotFollowed);
    if (::unlinkat(parent, name.c_str(), 0) != 0) return lastError();
  }
}

Result<OpenedFile> Directory::createFile(const fs::path& name,
                                         fs::perms permissions) const {
  const int parent = handle_->fd.get();
  Result<std::optional<mode_t>> type = typeAt(parent, name.c_str());
  if (!type) return std::unexpected(type.error());
  if (*type && **type == S_IFDIR) return fail(errnoText(EISDIR));
  if (*type && !openable(**type)) return fail("not a regular file");
  const mode_t mode = modeOf(permissions);
  int fd =
      openNoFollow(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 && errno == ELOOP) {
    // The link itself goes; the new file must be new, whatever came since.
    if (::unlinkat(parent, name.c_str(), 0) != 0) return lastError();
    fd = openNoFollow(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  }
  if (fd < 0) return lastError();
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(owned.get(), &info) != 0) return lastError();
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (::fchmod(owned.get(), mode) != 0) return lastError();
  auto handle = std::make_unique<OpenedFile::Handle>();
  handle->fd = std::move(owned);
  return OpenedFile(std::move(handle));
}

Status Directory::makeLink(const fs::path& name, const fs::path& target) const {
  const int parent = handle_->fd.get();
  if (::symlinkat(target.c_str(), parent, name.c_str()) == 0) return {};
  if (errno != EEXIST) return lastError();
  Result<std::optional<mode_t>> type = typeAt(parent, name.c_str());
  if (!type) return std::unexpected(type.error());
  if (*type && **type == S_IFDIR) return fail(errnoText(EEXIST));
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
    return lastError();
  }
  if (::symlinkat(target.c_str(), parent, name.c_str()) != 0) {
    return lastError();
  }
  return {};
}

Result<fs::perms> Directory::permissions() const {
  struct stat info {};
  if (::fstat(handle_->fd.get(), &info) != 0) return lastError();
  return permsOf(info);
}

Status Directory::setPermissions(fs::perms permissions) const {
  if (::fchmod(handle_->fd.get(), modeOf(permissions)) != 0) {
    return lastError();
  }
  return {};
}

}  // namespace vorlo::platform
