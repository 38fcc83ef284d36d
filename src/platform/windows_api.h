// The Windows functions behind shares and shared appends, as a table that
// tests fill with fakes to inject each error code. Windows only.
//
// systemFileApi() holds the real functions. Everything in share_win32.cpp
// and file_win32.cpp calls Windows through such a table.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "platform/share.h"

namespace vorlo::platform {

struct WindowsFileApi {
  // WNetAddConnection2W: returns its error code (NO_ERROR on success).
  std::function<DWORD(NETRESOURCEW* resource, const wchar_t* password,
                      const wchar_t* userName, DWORD flags)>
      addConnection;
  // WNetCancelConnection2W: returns its error code.
  std::function<DWORD(const wchar_t* name, DWORD flags, BOOL force)>
      cancelConnection;
  // The provider's text of the last ERROR_EXTENDED_ERROR (WNetGetLastErrorW).
  std::function<std::string()> extendedErrorText;
  // CreateFileW without security attributes or template; on failure
  // INVALID_HANDLE_VALUE, with the code in lastError().
  std::function<HANDLE(const wchar_t* path, DWORD access, DWORD shareMode,
                       DWORD disposition, DWORD attributes)>
      createFile;
  // GetLastError.
  std::function<DWORD()> lastError;
};

// The real functions.
const WindowsFileApi& systemFileApi();

// How long a shared append keeps retrying a sharing violation, counted in
// the pauses it took. About 10 s: far longer than any other writer holds
// the file for one entry.
inline constexpr std::chrono::milliseconds kSharedAppendBound{10'000};

// Opens `path` with the open-mode flags of uniFilerInput. With kOpenAppend
// the file is opened (created when asked) and closed again; each Write then
// opens it with write access denied to others, writes at its end and closes
// it, retrying a sharing violation after short random pauses from `waiter`
// up to kSharedAppendBound, after which the Write fails and the entry is not
// in the file. `api` and `waiter` must outlive the file.
Result<std::unique_ptr<uniFile>> openWindowsFile(const WindowsFileApi& api,
                                                 Clock& waiter,
                                                 const std::wstring& path,
                                                 int flags);

// connectShare through `api`: WNetAddConnection2W, then files by UNC path
// through openWindowsFile. `api` and `waiter` must outlive the connection.
Result<std::unique_ptr<ShareConnection>> connectShare(
    const WindowsFileApi& api, Clock& waiter, const std::string& host,
    const std::string& share, const std::string& userName,
    const std::string& password);

// The pause before attempt `attempt` (from 1) of a shared append: random,
// growing from a few milliseconds to at most 200 ms. `random` is any number.
std::chrono::milliseconds sharedAppendPause(int attempt, unsigned random);

}  // namespace vorlo::platform
