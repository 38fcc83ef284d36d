// The Windows functions behind shares, folder listings and shared appends,
// as a table that tests fill with fakes to inject each error code. Windows
// only.
//
// systemFileApi() holds the real functions. Everything in share_win32.cpp
// and file_win32.cpp calls Windows through such a table.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/share.h"
#include "platform/shared_append.h"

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
  // FindFirstFileW, FindNextFileW and FindClose: a folder's entries.
  std::function<HANDLE(const wchar_t* pattern, WIN32_FIND_DATAW* found)>
      findFirstFile;
  std::function<BOOL(HANDLE search, WIN32_FIND_DATAW* found)> findNextFile;
  std::function<void(HANDLE search)> findClose;
  // GetFileAttributesW: INVALID_FILE_ATTRIBUTES on failure.
  std::function<DWORD(const wchar_t* path)> fileAttributes;
};

// The real functions.
const WindowsFileApi& systemFileApi();

// Opens `path` with the open-mode flags of uniFilerInput. With kOpenAppend
// the file is a shared append under `policy` (platform/shared_append.h),
// whose exclusive open keeps other writers out with the share mode and
// writes at the end through append-only access. `api` and `policy` (its
// clock) must outlive the file.
Result<std::unique_ptr<uniFile>> openWindowsFile(
    const WindowsFileApi& api, const SharedAppendPolicy& policy,
    const std::wstring& path, int flags);

// connectShare through `api`: WNetAddConnection2W, then files by UNC path
// through openWindowsFile and listings through FindFirstFileW. `api` and
// `policy` must outlive the connection.
Result<std::unique_ptr<ShareConnection>> connectShare(
    const WindowsFileApi& api, const SharedAppendPolicy& policy,
    const std::string& host, const std::string& share,
    const std::string& userName, const std::string& password);

}  // namespace vorlo::platform
