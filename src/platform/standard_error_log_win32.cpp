// Standard error on Windows is two things: the system's handle
// (GetStdHandle, which programs started with inherited handles get) and the
// C library's descriptor 2 (what fprintf(stderr) writes to). Both become
// the pipe's write end. A service of the service control manager starts
// with neither, and its C library's stderr stream then has no descriptor
// for good: such a program writes with writeStandardError.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/standard_error_log.h"
#include "platform/utf16.h"

namespace vorlo::platform {
namespace {

class WindowsPipe final : public StandardErrorPipe {
 public:
  WindowsPipe(HANDLE readEnd, HANDLE writeEnd, HANDLE savedHandle,
              int descriptor, int savedDescriptor)
      : readEnd_(readEnd),
        writeEnd_(writeEnd),
        savedHandle_(savedHandle),
        descriptor_(descriptor),
        savedDescriptor_(savedDescriptor) {}
  ~WindowsPipe() override {
    restore();
    CloseHandle(readEnd_);
  }
  WindowsPipe(const WindowsPipe&) = delete;
  WindowsPipe& operator=(const WindowsPipe&) = delete;

  std::size_t read(char* buffer, std::size_t size) override {
    DWORD got = 0;
    if (!ReadFile(readEnd_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
      return 0;  // ERROR_BROKEN_PIPE: every writer has closed its end
    }
    return got;
  }

  void restore() override {
    if (restored_) return;
    restored_ = true;
    std::fflush(stderr);
    if (savedDescriptor_ >= 0) {
      _dup2(savedDescriptor_, descriptor_);
      _close(savedDescriptor_);
    } else {
      _close(descriptor_);
    }
    SetStdHandle(STD_ERROR_HANDLE, savedHandle_);
    CloseHandle(writeEnd_);
  }

 private:
  HANDLE readEnd_;
  HANDLE writeEnd_;
  HANDLE savedHandle_;
  int descriptor_;  // stderr's
  int savedDescriptor_;
  bool restored_ = false;
};

}  // namespace

void writeStandardError(std::string_view text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty() && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()),
                   &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

Result<std::unique_ptr<StandardErrorPipe>> replaceStandardError() {
  // The write end is inherited by programs started with inherited handles;
  // the read end is this process's alone.
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0) ||
      !SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) {
    return fail("making a pipe for standard error: " +
                windowsErrorText(GetLastError()));
  }
  HANDLE forLibrary = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), writeEnd, GetCurrentProcess(),
                       &forLibrary, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    const DWORD error = GetLastError();
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return fail("making a pipe for standard error: " + windowsErrorText(error));
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(forLibrary),
                                         _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(forLibrary);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return fail("making a pipe for standard error: no descriptor");
  }
  std::fflush(stderr);
  const int target = _fileno(stderr) >= 0 ? _fileno(stderr) : 2;
  const int savedDescriptor = _dup(target);
  const HANDLE savedHandle = GetStdHandle(STD_ERROR_HANDLE);
  _dup2(descriptor, target);
  _close(descriptor);
  SetStdHandle(STD_ERROR_HANDLE, writeEnd);
  return std::make_unique<WindowsPipe>(readEnd, writeEnd, savedHandle, target,
                                       savedDescriptor);
}

}  // namespace vorlo::platform
