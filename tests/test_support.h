// Helpers shared by the tests of every layer: temporary directories and
// files, standard output, built programs, recorded pauses. Needs the
// platform layer only.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace vorlo::test {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes away.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes `content` to `path`, replacing it.
void writeFile(const std::filesystem::path& path, const std::string& content);

// Makes `link` a symbolic link to `target` (a folder link when `target` is
// a folder). False where the system makes none that a program then sees as
// a link: Windows without the right to make links, or Wine, which accepts
// and drops them.
bool makeSymbolicLink(const std::filesystem::path& target,
                      const std::filesystem::path& link);

// The system's texts behind "opening a file, error: %s" when the file does
// not exist, and when the name is that of a directory.
std::string missingFileText();
std::string directoryAsFileText();
// The permission bits a file created with 0644 shows: 0644 on POSIX; on
// Windows, which knows only a read-only attribute, 0666.
std::filesystem::perms createdFilePerms();

// Sends standard output to a temporary file while it lives. The run log
// closes standard output when a run ends; finish() (or the destructor)
// puts the original standard output back and opens it anew.
class StandardOutputCapture {
 public:
  StandardOutputCapture();
  ~StandardOutputCapture();
  StandardOutputCapture(const StandardOutputCapture&) = delete;
  StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

  // Restores standard output and returns what was written meanwhile.
  std::string finish();

 private:
  int saved_ = -1;
  std::FILE* capture_ = nullptr;
};

// What a finished program gave: its exit status (-1 when it did not exit
// normally) and what it wrote to standard output.
struct ProgramRun {
  int exitStatus = -1;
  std::string out;
};

// The path of a program built beside the tests ("updater",
// "installer-service").
std::filesystem::path builtProgram(std::string_view name);

// Runs `program` with `args` in `workDir` and waits for it. Standard output
// is collected; standard error goes to the test's own.
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& args,
                      const std::filesystem::path& workDir);

// A clock that stands still: the time of day is `wallTime`, the steady time
// `steadyTime`; each requested pause is recorded and returns at once.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::time_t wall = 1700000000) : wallTime(wall) {}
  std::chrono::system_clock::time_point now() override {
    return std::chrono::system_clock::from_time_t(wallTime);
  }
  std::chrono::steady_clock::time_point monotonic() override {
    return steadyTime;
  }
  void wait(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
  }
  std::time_t wallTime;
  std::chrono::steady_clock::time_point steadyTime;
  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace vorlo::test
