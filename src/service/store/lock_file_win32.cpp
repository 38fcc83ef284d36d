// Lock files on Windows: the lock is the file opened with no sharing at
// all, so that every other open of it fails with a sharing violation until
// the holder closes it; Windows closes it when the holder ends in any way,
// TerminateProcess included. The handle is not inheritable, so no program
// the holder starts holds it. A holder cannot be named: an open that fails
// learns nothing of who holds the file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "common/format.h"
#include "platform/platform.h"
#include "platform/utf16.h"
#include "service/store/lock_file.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

// The pause between two tries of a lock another holds: a holder that ends
// is followed within this time.
constexpr std::chrono::milliseconds kRetryStep{50};

// What one try to take the lock gave.
struct Try {
  platform::UniqueFd held;  // the lock, when taken
  bool busy = false;        // another holds it
  DWORD code = 0;           // else: why the file could not be used
};

Try tryLock(const fs::path& path) {
  const HANDLE file = ::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    return Try{{}, code == ERROR_SHARING_VIOLATION, code};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1 || ::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return Try{{}, false, ERROR_BAD_FILE_TYPE};
  }
  const int fd =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    return Try{{}, false, ERROR_TOO_MANY_OPEN_FILES};
  }
  return Try{platform::UniqueFd(fd), false, 0};
}

}  // namespace

std::string pidNote(std::optional<pid_t> holder) {
  return holder ? " (pid " + std::to_string(*holder) + ")" : "";
}

std::expected<HeldLock, LockRefusal> lockExclusively(const fs::path& directory,
                                                     const std::string& name,
                                                     const LockWait& wait) {
  const fs::path path = directory / platform::pathFromUtf8(name);
  const std::string shown = platform::pathToUtf8(path);
  std::chrono::milliseconds waited{0};
  bool told = false;
  while (true) {
    Try attempt = tryLock(path);
    if (attempt.held) return HeldLock(std::move(attempt.held));
    if (!attempt.busy) {
      if (attempt.code == ERROR_BAD_FILE_TYPE) {
        return std::unexpected(LockRefusal{
            false, std::nullopt,
            errorf("%s is not a regular file of its own", {shown})});
      }
      return std::unexpected(
          LockRefusal{false, std::nullopt,
                      Error("opening " + shown + ": " +
                            platform::windowsErrorText(attempt.code))});
    }
    if (waited >= wait.bound || wait.giveUp()) {
      return std::unexpected(LockRefusal{
          true, std::nullopt, errorf("%s is locked by another", {shown})});
    }
    if (!told) {
      wait.waiting(std::nullopt);
      told = true;
    }
    const auto step = std::min(kRetryStep, wait.bound - waited);
    wait.clock.get().wait(step);
    waited += step;
  }
}

}  // namespace vorlo::service
