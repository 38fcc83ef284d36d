#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/utf16.h"
#include "platform/windows_api.h"

namespace vorlo::platform {

Result<std::string> hostName() {
  // The DNS host name as configured, case kept: the NetBIOS name
  // (GetComputerName) is upper case and cut to 15 characters, so an update
  // list keyed by the real name would never match.
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 ||
      !GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return fail(lastErrorText());
  }
  name.resize(size);
  return utf8FromWide(name);
}

void setSilentMode() {
  HWND window = GetConsoleWindow();
  if (window == nullptr) {
    return;
  }
  // Whether the updater has its console to itself (started by the task
  // scheduler or from Explorer) or shares the console of a command prompt.
  // The owner of the console window cannot tell: since Windows 7 that
  // window belongs to the console host (conhost.exe), so
  // GetWindowThreadProcessId never names the updater. The processes
  // attached to the console can: a console of its own has the updater alone,
  // a prompt's console has the prompt too.
  DWORD processes[2] = {};
  const DWORD count = GetConsoleProcessList(processes, 2);
  if (count == 1 && processes[0] == GetCurrentProcessId()) {
    ShowWindowAsync(window, SW_HIDE);
  }
}

char pathSeparator() { return '\\'; }

std::string_view systemName() { return "windows"; }

LocalTime localTime(std::time_t when) {
  // Through the system's own time-zone rules, which know the daylight
  // saving time of every year.
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kEpochSeconds = 11'644'473'600;  // 1601 to 1970
  ULARGE_INTEGER ticks{};
  ticks.QuadPart = static_cast<std::uint64_t>(
      (static_cast<std::int64_t>(when) + kEpochSeconds) * kTicksPerSecond);
  FILETIME utcFile{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME localFile{};
  LocalTime result;
  if (!FileTimeToSystemTime(&utcFile, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFile)) {
    gmtime_s(&result.fields, &when);
    return result;
  }
  ULARGE_INTEGER localTicks{};
  localTicks.LowPart = localFile.dwLowDateTime;
  localTicks.HighPart = localFile.dwHighDateTime;
  result.utcOffsetSeconds =
      static_cast<long>((static_cast<std::int64_t>(localTicks.QuadPart) -
                         static_cast<std::int64_t>(ticks.QuadPart)) /
                        kTicksPerSecond);
  result.fields.tm_year = local.wYear - 1900;
  result.fields.tm_mon = local.wMonth - 1;
  result.fields.tm_mday = local.wDay;
  result.fields.tm_hour = local.wHour;
  result.fields.tm_min = local.wMinute;
  result.fields.tm_sec = local.wSecond;
  result.fields.tm_wday = local.wDayOfWeek;
  return result;
}

Result<std::filesystem::path> makeUniqueDirectory(
    const std::filesystem::path& parent, std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        parent / pathFromUtf8(std::string(prefix) +
                              std::to_string(random() % 1000000000));
    // CreateDirectoryW fails on an existing directory: never reused.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      return candidate;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(lastErrorText());
    }
  }
  return fail("no unused directory name found");
}

Result<std::unique_ptr<uniFile>> openLocalFile(const std::string& path,
                                               int flags, int permission) {
  // Windows knows only a read-only attribute; every caller asks for a
  // file its owner may write (0644), which is what a new file is.
  (void)permission;
  return openWindowsFile(systemFileApi(), {}, wideFromUtf8(path), flags);
}

Result<std::unique_ptr<uniFile>> openRegularFileForReading(
    const std::string& path) {
  // Folders, devices (CON, NUL) and pipes are no files on a disk: what the
  // name shows to be one is not opened at all; a name that cannot be looked
  // up is opened for the system's own reason.
  const std::filesystem::path name = pathFromUtf8(path);
  std::error_code error;
  const auto kind = std::filesystem::status(name, error).type();
  if (!error && kind != std::filesystem::file_type::regular) {
    return fail("not a regular file");
  }
  auto file = openLocalFile(path, 0, 0644);
  if (!file) return file;
  if (!std::filesystem::is_regular_file(name, error)) {
    (void)(*file)->Close();
    return fail("not a regular file");
  }
  return file;
}

Result<void*> loadLibrary(const char* name) {
  HMODULE module = LoadLibraryW(wideFromUtf8(name).c_str());
  if (module == nullptr) return fail(lastErrorText());
  return static_cast<void*>(module);
}

void* librarySymbol(void* library, const char* symbol) {
  const FARPROC address = GetProcAddress(static_cast<HMODULE>(library), symbol);
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address));
}

void unloadLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

// A write to a pipe without a reader fails with an error here; no signal.
void ignoreBrokenPipe() {}

std::string lastErrorText() { return windowsErrorText(GetLastError()); }

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(wideFromUtf8(text));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  return utf8FromWide(path.native());
}

std::filesystem::path ownProgramPath() {
  // The path may be longer than MAX_PATH: the buffer grows until it holds
  // the whole of it.
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(),
                                            static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    if (size < path.size()) {
      path.resize(size);
      return std::filesystem::path(path);
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace vorlo::platform
