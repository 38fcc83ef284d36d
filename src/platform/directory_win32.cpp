// Directories through handles. Each entry is opened relative to its opened
// parent's handle (NtCreateFile with a root directory), one name at a time,
// with FILE_OPEN_REPARSE_POINT, which opens a link or junction as itself;
// what an entry is comes from its handle, and reparse points are never read,
// written or copied. Listings come from the handle too, so a folder turned
// into a junction meanwhile changes nothing; directories in use are held
// against renaming besides.
#include <windows.h>
#include <winternl.h>

#include <array>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "platform/utf16.h"

namespace vorlo::platform {
namespace fs = std::filesystem;

namespace {

// Files may go on being written, renamed and removed while they are read.
constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A directory in use is also held against renaming and removal, so that its
// path, too, names what was opened (FILE_LIST_DIRECTORY is data access:
// without it the share mode would not count).
constexpr ULONG kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kReadAccess = GENERIC_READ | SYNCHRONIZE;
constexpr ACCESS_MASK kWriteAccess =
    GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE;

constexpr const char* kReparseNotFollowed = "a link or junction, not followed";

std::unexpected<Error> lastError() {
  return fail(windowsErrorText(GetLastError()));
}
std::unexpected<Error> statusError(NTSTATUS status) {
  return fail(windowsErrorText(RtlNtStatusToDosError(status)));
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

// Opens `name`, one component, below the directory `parent`, the entry
// itself whatever it is. `disposition` and `options` are NtCreateFile's.
Result<OwnedHandle> openBelow(HANDLE parent, const fs::path& name,
                              ACCESS_MASK access, ULONG disposition,
                              ULONG options = 0, ULONG share = kShareAll) {
  const std::wstring& text = name.native();
  if (text.empty() || text.find_first_of(L"\\/") != std::wstring::npos) {
    return fail("not a name of an entry");
  }
  UNICODE_STRING unicode{};
  unicode.Buffer = const_cast<wchar_t*>(text.c_str());
  unicode.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE,
                             parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS status = NtCreateFile(
      &handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (!NT_SUCCESS(status)) return statusError(status);
  return OwnedHandle(handle);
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

}  // namespace

struct OpenedFile::Handle {
  OwnedHandle handle;
};

struct Directory::Handle {
  OwnedHandle handle;
};

namespace {

// `opened` checked to be a plain directory.
Result<Directory> directoryFrom(OwnedHandle opened) {
  Result<DWORD> attributes = attributesOf(opened.get());
  if (!attributes) return std::unexpected(attributes.error());
  if (isReparsePoint(*attributes)) return fail(kReparseNotFollowed);
  if (!isDirectory(*attributes)) return fail("not a directory");
  auto handle = std::make_unique<Directory::Handle>();
  handle->handle = std::move(opened);
  return Directory(std::move(handle));
}

OpenedFile fileFrom(OwnedHandle opened) {
  auto handle = std::make_unique<OpenedFile::Handle>();
  handle->handle = std::move(opened);
  return OpenedFile(std::move(handle));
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
      if (GetLastError() == ERROR_HANDLE_EOF) return {};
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
  // By path: the folders above the last component are the caller's.
  OwnedHandle opened(CreateFileW(
      path.c_str(), kDirectoryAccess, kShareNoDelete, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened.valid()) return lastError();
  return directoryFrom(std::move(opened));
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
  // Read from the handle in batches; the first asks to start at the
  // beginning.
  alignas(FILE_ID_BOTH_DIR_INFO) std::array<std::byte, std::size_t{64} * 1024>
      buffer{};
  std::vector<fs::path> names;
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
       kind = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(handle_->handle.get(), kind,
                                      buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return names;
      return lastError();
    }
    for (std::size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
          buffer.data() + offset);
      const std::wstring_view name(info->FileName,
                                   info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
}

Result<DirectoryEntry> Directory::openEntry(const fs::path& name) const {
  Result<OwnedHandle> opened =
      openBelow(handle_->handle.get(), name, kReadAccess, FILE_OPEN);
  if (!opened) return std::unexpected(opened.error());
  Result<DWORD> attributes = attributesOf(opened->get());
  if (!attributes) return std::unexpected(attributes.error());

  DirectoryEntry entry;
  entry.permissions = fs::perms::all;
  if (isReparsePoint(*attributes)) {
    // Left out: a link, a junction or another kind of reparse point.
    entry.kind = EntryKind::link;
    return entry;
  }
  if (isDirectory(*attributes)) {
    // The same directory again, now held.
    OwnedHandle held(
        ReOpenFile(opened->get(), kDirectoryAccess, kShareNoDelete,
                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
    if (!held.valid()) return lastError();
    Result<Directory> directory = directoryFrom(std::move(held));
    if (!directory) return std::unexpected(directory.error());
    entry.kind = EntryKind::directory;
    entry.directory = std::move(*directory);
    return entry;
  }
  entry.kind = EntryKind::file;
  entry.file.emplace(fileFrom(std::move(*opened)));
  return entry;
}

Result<Directory> Directory::makeDirectory(const fs::path& name,
                                           fs::perms permissions) const {
  // Windows keeps no permission bits: the new folder takes its parent's.
  (void)permissions;
  // A link in the way is removed once; one that comes back is refused.
  for (int attempt = 0;; ++attempt) {
    Result<OwnedHandle> opened =
        openBelow(handle_->handle.get(), name, kDirectoryAccess | DELETE,
                  FILE_OPEN_IF, FILE_DIRECTORY_FILE, kShareNoDelete);
    if (!opened) {
      // Opened as itself, a link to a file is no directory either: look.
      Result<OwnedHandle> itself =
          openBelow(handle_->handle.get(), name, FILE_READ_ATTRIBUTES | DELETE,
                    FILE_OPEN);
      if (!itself) return std::unexpected(opened.error());
      Result<DWORD> attributes = attributesOf(itself->get());
      if (!attributes || !isReparsePoint(*attributes) || attempt > 0) {
        return fail("not a directory");
      }
      if (Status removed = removeOpened(*itself); !removed) {
        return std::unexpected(removed.error());
      }
      continue;
    }
    Result<DWORD> attributes = attributesOf(opened->get());
    if (!attributes) return std::unexpected(attributes.error());
    if (!isReparsePoint(*attributes)) return directoryFrom(std::move(*opened));
    if (attempt > 0) return fail(kReparseNotFollowed);
    if (Status removed = removeOpened(*opened); !removed) {
      return std::unexpected(removed.error());
    }
  }
}

Result<OpenedFile> Directory::createFile(const fs::path& name,
                                         fs::perms permissions) const {
  (void)permissions;
  const HANDLE parent = handle_->handle.get();
  Result<OwnedHandle> opened =
      openBelow(parent, name, kWriteAccess, FILE_OPEN_IF);
  if (!opened) return std::unexpected(opened.error());
  Result<DWORD> attributes = attributesOf(opened->get());
  if (!attributes) return std::unexpected(attributes.error());
  if (isReparsePoint(*attributes)) {
    // The link itself goes; the new file must be new, whatever came since.
    if (Status removed = removeOpened(*opened); !removed) {
      return std::unexpected(removed.error());
    }
    opened = openBelow(parent, name, kWriteAccess, FILE_CREATE,
                       FILE_NON_DIRECTORY_FILE);
    if (!opened) return std::unexpected(opened.error());
    attributes = attributesOf(opened->get());
    if (!attributes) return std::unexpected(attributes.error());
  }
  if (isDirectory(*attributes)) return fail("is a directory");
  if (isReparsePoint(*attributes)) return fail(kReparseNotFollowed);
  // Emptied through the handle, so an existing file is replaced in place.
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(opened->get(), start, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(opened->get())) {
    return lastError();
  }
  return fileFrom(std::move(*opened));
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
