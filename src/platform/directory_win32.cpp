// Directories through handles. Windows opens by path, so every directory on
// the way is held open without FILE_SHARE_DELETE while its entries are used:
// no one can rename or remove it meanwhile, and the path below it names what
// was opened. Entries are opened with FILE_FLAG_OPEN_REPARSE_POINT, which
// opens a link or junction as itself; what an entry is comes from its handle,
// and reparse points are never read, written or copied.
#include <windows.h>

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "platform/directory.h"
#include "platform/utf16.h"

namespace vorlo::platform {
namespace fs = std::filesystem;

namespace {

// A held directory shares everything but its renaming and removal.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A file being read lets its owner go on writing and rotating it.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FILE_LIST_DIRECTORY is data access: without it the share mode of the
// handle would not count, and the directory would not be held.
constexpr DWORD kDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Opens the entry itself, a directory included.
constexpr DWORD kOpenAsItself =
    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

constexpr const char* kReparseNotFollowed = "a link or junction, not followed";

std::unexpected<Error> lastError() {
  return fail(windowsErrorText(GetLastError()));
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE)
      : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset() {
    if (valid()) CloseHandle(release());
  }

 private:
  HANDLE handle_;
};

OwnedHandle openAsItself(const std::wstring& path, DWORD access, DWORD share,
                         DWORD disposition, DWORD attributes = 0) {
  return OwnedHandle(CreateFileW(path.c_str(), access, share, nullptr,
                                 disposition, attributes | kOpenAsItself,
                                 nullptr));
}

Result<DWORD> attributesOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return lastError();
  return info.dwFileAttributes;
}

bool isReparsePoint(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool isDirectory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Removes the entry that `handle` opened as itself (a link or junction: the
// reparse point goes, never what it points to).
Status removeOpened(OwnedHandle& handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle.get(), FileDispositionInfo,
                                  &disposition, sizeof disposition)) {
    return lastError();
  }
  handle.reset();
  return {};
}

std::wstring below(const std::wstring& directory, const fs::path& name) {
  std::wstring path = directory;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') {
    path += L'\\';
  }
  return path + name.native();
}

}  // namespace

struct OpenedFile::Handle {
  OwnedHandle handle;
};

struct Directory::Handle {
  // Held without FILE_SHARE_DELETE for as long as `path` is used.
  OwnedHandle handle;
  std::wstring path;
};

namespace {

// `opened` checked to be a plain directory, held under `path`.
Result<Directory> heldDirectory(OwnedHandle opened, std::wstring path) {
  Result<DWORD> attributes = attributesOf(opened.get());
  if (!attributes) return std::unexpected(attributes.error());
  if (isReparsePoint(*attributes)) return fail(kReparseNotFollowed);
  if (!isDirectory(*attributes)) return fail("not a directory");
  auto handle = std::make_unique<Directory::Handle>();
  handle->handle = std::move(opened);
  handle->path = std::move(path);
  return Directory(std::move(handle));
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
    DWORD read = 0;
    if (!ReadFile(handle_->handle.get(), buffer.data(),
                  static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return lastError();
    }
    if (read == 0) return {};
    DWORD done = 0;
    while (done < read) {
      DWORD written = 0;
      if (!WriteFile(target.handle_->handle.get(), buffer.data() + done,
                     read - done, &written, nullptr)) {
        return lastError();
      }
      done += written;
    }
  }
}

Status OpenedFile::close() {
  if (!handle_->handle.valid()) return {};
  if (!CloseHandle(handle_->handle.release())) return lastError();
  return {};
}

Directory::Directory(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}
Directory::~Directory() = default;
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;

Result<Directory> Directory::open(const fs::path& path) {
  OwnedHandle opened = openAsItself(path.native(), kDirectoryAccess,
                                    kShareNoDelete, OPEN_EXISTING);
  if (!opened.valid()) return lastError();
  return heldDirectory(std::move(opened), path.native());
}

Result<Directory> Directory::create(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (!CreateDirectoryW(path.c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return lastError();
  }
  return open(path);
}

Result<std::vector<fs::path>> Directory::names() const {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = below(handle_->path, L"*");
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return lastError();
  std::vector<fs::path> names;
  DWORD error = ERROR_SUCCESS;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
  } while (FindNextFileW(search, &found) ||
           (error = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) return fail(windowsErrorText(error));
  return names;
}

Result<DirectoryEntry> Directory::openEntry(const fs::path& name) const {
  const std::wstring path = below(handle_->path, name);
  OwnedHandle opened =
      openAsItself(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
  if (!opened.valid()) return lastError();
  Result<DWORD> attributes = attributesOf(opened.get());
  if (!attributes) return std::unexpected(attributes.error());

  DirectoryEntry entry;
  entry.permissions = fs::perms::all;
  if (isReparsePoint(*attributes)) {
    // Left out: a link, a junction or another kind of reparse point.
    entry.kind = EntryKind::link;
    return entry;
  }
  if (isDirectory(*attributes)) {
    // The same directory again, now held against renaming.
    OwnedHandle held(ReOpenFile(opened.get(), kDirectoryAccess, kShareNoDelete,
                                kOpenAsItself));
    if (!held.valid()) return lastError();
    Result<Directory> directory = heldDirectory(std::move(held), path);
    if (!directory) return std::unexpected(directory.error());
    entry.kind = EntryKind::directory;
    entry.directory = std::move(*directory);
    return entry;
  }
  auto handle = std::make_unique<OpenedFile::Handle>();
  handle->handle = std::move(opened);
  entry.kind = EntryKind::file;
  entry.file.emplace(std::move(handle));
  return entry;
}

Result<Directory> Directory::makeDirectory(const fs::path& name,
                                           fs::perms permissions) const {
  // Windows keeps no permission bits: the new folder takes its parent's.
  (void)permissions;
  const std::wstring path = below(handle_->path, name);
  // A link in the way is removed once; one that comes back is refused.
  for (int attempt = 0;; ++attempt) {
    if (!CreateDirectoryW(path.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return lastError();
    }
    OwnedHandle opened = openAsItself(path, kDirectoryAccess | DELETE,
                                      kShareNoDelete, OPEN_EXISTING);
    if (!opened.valid()) return lastError();
    Result<DWORD> attributes = attributesOf(opened.get());
    if (!attributes) return std::unexpected(attributes.error());
    if (!isReparsePoint(*attributes)) {
      return heldDirectory(std::move(opened), path);
    }
    if (attempt > 0) return fail(kReparseNotFollowed);
    if (Status removed = removeOpened(opened); !removed) {
      return std::unexpected(removed.error());
    }
  }
}

Result<OpenedFile> Directory::createFile(const fs::path& name,
                                         fs::perms permissions) const {
  (void)permissions;
  const std::wstring path = below(handle_->path, name);
  constexpr DWORD kAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE;
  OwnedHandle opened = openAsItself(path, kAccess, FILE_SHARE_READ, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL);
  if (!opened.valid()) return lastError();
  Result<DWORD> attributes = attributesOf(opened.get());
  if (!attributes) return std::unexpected(attributes.error());
  if (isReparsePoint(*attributes)) {
    // The link itself goes; the new file must be new, whatever came since.
    if (Status removed = removeOpened(opened); !removed) {
      return std::unexpected(removed.error());
    }
    opened = openAsItself(path, kAccess, FILE_SHARE_READ, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL);
    if (!opened.valid()) return lastError();
    attributes = attributesOf(opened.get());
    if (!attributes) return std::unexpected(attributes.error());
  }
  if (isDirectory(*attributes)) return fail("is a directory");
  if (isReparsePoint(*attributes)) return fail(kReparseNotFollowed);
  // Emptied through the handle, so an existing file is replaced in place.
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(opened.get(), start, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(opened.get())) {
    return lastError();
  }
  auto handle = std::make_unique<OpenedFile::Handle>();
  handle->handle = std::move(opened);
  return OpenedFile(std::move(handle));
}

Status Directory::makeLink(const fs::path& name, const fs::path& target) const {
  (void)name;
  (void)target;
  return fail("links are not copied on this system");
}

// Windows keeps no permission bits to carry over.
Result<fs::perms> Directory::permissions() const { return fs::perms::all; }

Status Directory::setPermissions(fs::perms permissions) const {
  (void)permissions;
  return {};
}

}  // namespace vorlo::platform
