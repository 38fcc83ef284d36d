// Durable writes and opens that follow no link, on Windows.
//
// Files are opened with CreateFileW and handed out as C runtime descriptors
// (_open_osfhandle, binary mode), so that the code above reads and writes
// them as on POSIX. A "link" here is any reparse point (symbolic link,
// junction, mount point): FILE_FLAG_OPEN_REPARSE_POINT opens the reparse
// point itself, which is then refused. Folder rights are not set here: a
// file inherits those of its folder, which the service sets on its root.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>

#include "common/format.h"
#include "common/scope_exit.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "platform/utf16.h"
#include "service/store/durable_file.h"

namespace vorlo::service {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";

// Every reader, writer and renamer may share a file with the service, as
// on POSIX: a file open here can still be renamed over or removed.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::atomic<unsigned long> temporaryCounter{0};

// "<action> <path>: <system text>" for the code of GetLastError().
Error windowsError(std::string_view action, const std::filesystem::path& path) {
  const DWORD code = ::GetLastError();
  return Error(std::string(action) + " " + platform::pathToUtf8(path) + ": " +
               platform::windowsErrorText(code));
}

// The owner of one handle of CreateFileW.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  // Closes the held handle and takes `handle` instead.
  void reset(HANDLE handle) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// `handle` as a C runtime descriptor that owns it; -1 (and the handle
// closed) when the runtime has no descriptor left.
platform::UniqueFd descriptorOf(Handle& handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                                   flags | _O_BINARY);
  if (fd >= 0) handle.release();
  return platform::UniqueFd(fd);
}

// The handle behind the descriptor `fd`, which it keeps owning.
HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// What GetFileInformationByHandle tells of `handle`; false when it fails.
bool describe(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileInformationByHandle(handle, &info) != 0;
}

bool isReparsePoint(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isDirectory(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A regular file on a disk: no folder, no reparse point, no device or pipe.
bool isRegular(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  return !isDirectory(info) && !isReparsePoint(info) &&
         ::GetFileType(handle) == FILE_TYPE_DISK;
}

// True when `path` names a reparse point (asked of the entry itself, not of
// what it names).
bool isLinkAt(const std::filesystem::path& path) {
  const Handle entry(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return entry.valid() && describe(entry.get(), info) && isReparsePoint(info);
}

// Opens the folder `path` itself, not what a reparse point there names;
// while the handle lives the folder can be neither renamed nor removed.
Handle openFolder(const std::filesystem::path& path) {
  return Handle(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The full path of the file or folder open as `handle`; empty on failure.
std::filesystem::path pathOf(HANDLE handle) {
  std::wstring text(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = ::GetFinalPathNameByHandleW(
        handle, text.data(), static_cast<DWORD>(text.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) return {};
    if (size < text.size()) {
      text.resize(size);
      return text;
    }
    text.resize(size + 1);
  }
}

// CreateFileW's access and disposition for the open(2) flags `flags`.
// O_APPEND is append-only access, with which every write lands at the end.
DWORD accessFor(int flags) {
  if ((flags & O_APPEND) != 0) {
    const DWORD append = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    return (flags & O_RDWR) != 0 ? append | GENERIC_READ : append;
  }
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      return GENERIC_WRITE;
    case O_RDWR:
      return GENERIC_READ | GENERIC_WRITE;
    default:
      return GENERIC_READ;
  }
}

DWORD dispositionFor(int flags) {
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return CREATE_NEW;
  if ((flags & O_CREAT) != 0) {
    return (flags & O_TRUNC) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS;
  }
  return (flags & O_TRUNC) != 0 ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

// Writes all of `content` to `handle`.
bool writeAll(HANDLE handle, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(content.size(), std::size_t{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, content.data(), chunk, &written, nullptr)) {
      return false;
    }
    content.remove_prefix(written);
  }
  return true;
}

}  // namespace

Error pathError(std::string_view action, const std::filesystem::path& path) {
  return platform::osError(
      std::string(action) + " " + platform::pathToUtf8(path), errno);
}

Status syncDirectory(const std::filesystem::path& directory) {
  // NTFS keeps its folder entries in its journal, and renames here are made
  // with MOVEFILE_WRITE_THROUGH: there is no folder to flush, only one to
  // find.
  const Handle folder = openFolder(directory);
  if (!folder.valid())
    return fail(windowsError("opening directory", directory));
  return {};
}

Status syncFile(const std::filesystem::path& path) {
  const Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return fail(windowsError("opening", path));
  if (!::FlushFileBuffers(file.get()))
    return fail(windowsError("syncing", path));
  return {};
}

Status writeFileDurably(const std::filesystem::path& path,
                        std::string_view content, int /*mode*/, Flush flush) {
  const std::filesystem::path directory =
      path.has_parent_path() ? path.parent_path() : ".";
  const std::filesystem::path temporary =
      directory /
      platform::pathFromUtf8("." + platform::pathToUtf8(path.filename()) + "." +
                             std::to_string(::GetCurrentProcessId()) + "." +
                             std::to_string(temporaryCounter.fetch_add(1)) +
                             std::string(kTempSuffix));
  Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(windowsError("creating", temporary));
  bool keepTemporary = false;
  const ScopeExit removeTemporary([&] {
    if (!keepTemporary) ::DeleteFileW(temporary.c_str());
  });
  if (!writeAll(file.get(), content) ||
      (flush == Flush::kYes && !::FlushFileBuffers(file.get()))) {
    return fail(windowsError("writing", temporary));
  }
  if (!::CloseHandle(file.release())) {
    return fail(windowsError("closing", temporary));
  }
  // A link planted at the final name would be replaced by the rename, not
  // followed; it is refused all the same, as a sign that someone meddles.
  if (isLinkAt(path)) {
    return fail(errorf("%s is a symbolic link", {platform::pathToUtf8(path)}));
  }
  const DWORD how = MOVEFILE_REPLACE_EXISTING |
                    (flush == Flush::kYes ? MOVEFILE_WRITE_THROUGH : 0);
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), how)) {
    return fail(windowsError("renaming over", path));
  }
  keepTemporary = true;
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path,
                                  std::size_t limit) {
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll,
                                  nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail(windowsError("opening", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!describe(file.get(), info)) return fail(windowsError("reading", path));
  if (!isRegular(file.get(), info)) {
    return fail(
        errorf("%s is not a regular file", {platform::pathToUtf8(path)}));
  }
  std::string content;
  char buffer[65536];
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return fail(windowsError("reading", path));
    }
    if (got == 0) break;
    content.append(buffer, got);
    if (content.size() > limit) {
      return fail(errorf("%s is larger than %s bytes",
                         {platform::pathToUtf8(path), std::to_string(limit)}));
    }
  }
  return content;
}

void removeTemporaryFiles(const std::filesystem::path& directory) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathToUtf8(it->path().filename());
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
    return fail(
        errorf("%s is not an absolute path", {platform::pathToUtf8(path)}));
  }
  // Each folder on the way is held open, so none of them can be renamed
  // away while the next is opened.
  std::filesystem::path reached = path.root_path();
  Handle current = openFolder(reached);
  if (!current.valid()) return fail(windowsError("opening", reached));
  for (const std::filesystem::path& element : path.relative_path()) {
    if (element.empty() || element == ".") continue;
    reached /= element;
    Handle next = openFolder(reached);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!next.valid() || !describe(next.get(), info)) {
      return fail(windowsError("opening", path));
    }
    if (isReparsePoint(info) || !isDirectory(info)) {
      return fail(
          errorf("opening %s: %s is not a folder",
                 {platform::pathToUtf8(path), platform::pathToUtf8(reached)}));
    }
    current.reset(next.release());
  }
  platform::UniqueFd fd = descriptorOf(current, _O_RDONLY);
  if (!fd) return fail(pathError("opening", path));
  return fd;
}

Result<platform::UniqueFd> openRegularAt(int directory, const std::string& name,
                                         int flags, mode_t /*mode*/,
                                         const std::filesystem::path& shown) {
  const std::filesystem::path folder = pathOf(handleOf(directory));
  if (folder.empty()) return fail(windowsError("opening", shown));
  Handle file(::CreateFileW(
      (folder / platform::pathFromUtf8(name)).c_str(), accessFor(flags),
      kShareAll, nullptr, dispositionFor(flags),
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail(windowsError("opening", shown));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!describe(file.get(), info)) return fail(windowsError("reading", shown));
  if (!isRegular(file.get(), info) || info.nNumberOfLinks != 1) {
    return fail(errorf("%s is not a regular file of its own",
                       {platform::pathToUtf8(shown)}));
  }
  platform::UniqueFd fd =
      descriptorOf(file, flags & (O_RDONLY | O_WRONLY | O_RDWR | O_APPEND));
  if (!fd) return fail(pathError("opening", shown));
  return fd;
}

Result<platform::UniqueFd> openFileNoFollow(const std::filesystem::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!file.valid()) return fail(windowsError("opening", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!describe(file.get(), info) || !isRegular(file.get(), info)) {
    return fail(
        errorf("%s is not a regular file", {platform::pathToUtf8(path)}));
  }
  platform::UniqueFd fd = descriptorOf(file, _O_RDONLY);
  if (!fd) return fail(pathError("opening", path));
  return fd;
}

Result<platform::UniqueFd> createFileForWriting(
    const std::filesystem::path& path, mode_t /*mode*/) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(windowsError("creating", path));
  platform::UniqueFd fd = descriptorOf(file, _O_WRONLY);
  if (!fd) return fail(pathError("creating", path));
  return fd;
}

Result<bool> renameInDirectory(int directory, const std::string& from,
                               const std::string& to,
                               const std::filesystem::path& shown) {
  const std::filesystem::path folder = pathOf(handleOf(directory));
  if (folder.empty()) return fail(windowsError("rotating", shown));
  // MoveFileExW moves a reparse point itself, never what it names.
  if (::MoveFileExW((folder / platform::pathFromUtf8(from)).c_str(),
                    (folder / platform::pathFromUtf8(to)).c_str(),
                    MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  if (::GetLastError() == ERROR_FILE_NOT_FOUND) return false;
  return fail(windowsError("rotating", shown));
}

Result<bool> removeInDirectory(int directory, const std::string& name,
                               const std::filesystem::path& shown) {
  const std::filesystem::path folder = pathOf(handleOf(directory));
  if (folder.empty()) return fail(windowsError("removing", shown));
  if (::DeleteFileW((folder / platform::pathFromUtf8(name)).c_str())) {
    return true;
  }
  if (::GetLastError() == ERROR_FILE_NOT_FOUND) return false;
  return fail(windowsError("removing", shown));
}

std::size_t openFileSize(int fd) {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(handleOf(fd), &size)
             ? static_cast<std::size_t>(size.QuadPart)
             : 0;
}

bool writeAllTo(int fd, std::string_view data) {
  return writeAll(handleOf(fd), data);
}

bool flushDescriptor(int fd) { return ::FlushFileBuffers(handleOf(fd)) != 0; }

}  // namespace vorlo::service
