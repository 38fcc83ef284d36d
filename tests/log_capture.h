// Run-log outputs that tests read back: for the tests of the run log and of
// the layers above it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runlog/logger.h"

namespace vorlo::test {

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

// A run-log output that keeps the text of each entry, without its time
// stamp and line end. A detail entry keeps its leading tab when `keepTab` is
// set; otherwise headline and detail entries look alike.
class EntryRecorder final : public LogOutput {
 public:
  explicit EntryRecorder(std::vector<std::string>& entries,
                         bool keepTab = false)
      : entries_(entries), keepTab_(keepTab) {}
  Status write(std::string_view entry) override;
  void close() override {}

 private:
  std::vector<std::string>& entries_;
  bool keepTab_;
};

}  // namespace vorlo::test
