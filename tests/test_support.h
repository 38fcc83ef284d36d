// Helpers shared by the tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "runlog/logger.h"

namespace vorlo::testing {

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

// A run-log output that appends every entry to a string the test owns.
class StringLogOutput final : public LogOutput {
 public:
  explicit StringLogOutput(std::string& sink) : sink_(sink) {}
  Status write(std::string_view entry) override {
    sink_ += entry;
    ++writes;
    return {};
  }
  void close() override { closed = true; }

  int writes = 0;
  bool closed = false;

 private:
  std::string& sink_;
};

}  // namespace vorlo::testing
