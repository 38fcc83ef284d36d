// The platform layer: everything that differs between Windows and other
// systems sits behind these few functions. platform_posix.cpp and
// platform_win32.cpp implement them; CMake compiles the one that fits.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo::platform {

// The machine's host name as the operating system reports it.
[[nodiscard]] Result<std::string> hostName();

// Hides the console window when this process created it; leaves a window that
// belongs to another process (a command prompt) visible. Reports nothing.
void setSilentMode();

// The separator of local paths: a backslash on Windows, else a slash.
char pathSeparator();

// The name of the system programs are built for: "windows" or "linux", as
// a build that carries programs for several systems names them.
std::string_view systemName();

// A broken-down local time with the offset of local time from UTC.
struct LocalTime {
  std::tm fields{};
  long utcOffsetSeconds = 0;
};
// `when` in the local time zone of the machine.
LocalTime localTime(std::time_t when);

// Creates a new directory below `parent` whose name is `prefix` followed by a
// random suffix; creation is atomic, so an existing directory is never
// reused. Returns the new directory's path.
[[nodiscard]] Result<std::filesystem::path> makeUniqueDirectory(
    const std::filesystem::path& parent, std::string_view prefix);

// Loads the shared library `name` (a soname such as "libsmbclient.so.0", or
// a DLL name). Returns its handle; the error is the loader's own text.
[[nodiscard]] Result<void*> loadLibrary(const char* name);
// The address of `symbol` in `library`, or nullptr when it has none.
void* librarySymbol(void* library, const char* symbol);
// Unloads a library that loadLibrary gave.
void unloadLibrary(void* library);

// Makes a write to a pipe or socket whose reader has gone fail with an error
// instead of ending the process (SIGPIPE ignored; Windows has no such
// signal). For the whole process; called once at start-up.
void ignoreBrokenPipe();

// The text of the last operating-system error of the calling thread
// (errno, or GetLastError on Windows), in UTF-8.
std::string lastErrorText();

// The file-system path of a UTF-8 text. On Windows the text is converted to
// UTF-16 (never through the ANSI code page); bytes that are not UTF-8 become
// U+FFFD. Never throws.
std::filesystem::path pathFromUtf8(std::string_view text);
// The UTF-8 text of a path. Never throws.
std::string pathToUtf8(const std::filesystem::path& path);

// The path of the program this process runs; empty when the system cannot
// tell.
std::filesystem::path ownProgramPath();

}  // namespace vorlo::platform
