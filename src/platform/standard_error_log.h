// A program's log in a file of its own, rotated: for a program that runs
// where no one keeps its standard error (a service of Windows' service
// control manager has none). The process's standard error, the C library's
// and the system's, is made a pipe, which the programs it starts inherit;
// a thread appends what comes through it to the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace vorlo::platform {

struct LogRotation {
  std::size_t maxBytes = std::size_t{10} * 1024 * 1024;  // one file's limit
  int keep = 3;  // older files kept: FILE.1 (the newest) to FILE.keep
};

// Appends to `file`, created when missing. Before an append would take the
// file past the limit, FILE.(keep-1) becomes FILE.keep and so on down to
// FILE, which becomes FILE.1, and a new file begins (with keep 0 the old
// file is removed). An append larger than the limit is cut into files of
// the limit's size.
class RotatedLog {
 public:
  RotatedLog(std::filesystem::path file, LogRotation rotation);
  [[nodiscard]] Status append(std::string_view data);

 private:
  [[nodiscard]] Status rotate();

  std::filesystem::path file_;
  LogRotation rotation_;
  std::size_t size_ = 0;
  bool sized_ = false;
};

// Writes `text` to the process's standard error as the system holds it
// (descriptor 2, or Windows' standard error handle), not through the C
// library's stream: a service of Windows' service control manager starts
// without a standard error, and its stream stays without one even once the
// handle is there.
void writeStandardError(std::string_view text);

// The pipe that replaces standard error; standard_error_log_posix.cpp and
// standard_error_log_win32.cpp make it.
class StandardErrorPipe {
 public:
  virtual ~StandardErrorPipe() = default;
  // Reads what comes; 0 once every writer has closed its end.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Gives standard error back to what it was and closes this process's
  // write end.
  virtual void restore() = 0;
};
[[nodiscard]] Result<std::unique_ptr<StandardErrorPipe>> replaceStandardError();

// While it lives, standard error goes to `file`, rotated. Its end gives
// standard error back and waits for the thread to append what was written
// before (the programs started meanwhile must have ended).
class StandardErrorLog {
 public:
  [[nodiscard]] static Result<std::unique_ptr<StandardErrorLog>> start(
      const std::filesystem::path& file, LogRotation rotation);
  ~StandardErrorLog();
  StandardErrorLog(const StandardErrorLog&) = delete;
  StandardErrorLog& operator=(const StandardErrorLog&) = delete;

 private:
  StandardErrorLog(std::unique_ptr<StandardErrorPipe> pipe, RotatedLog log);

  std::unique_ptr<StandardErrorPipe> pipe_;
  RotatedLog log_;
  std::thread pump_;
};

}  // namespace vorlo::platform
