// The output of the integrations: each program writes its standard output
// and standard error into a pipe, and one thread of the service appends what
// comes to the program's log file, rotating it at a size limit. The thread
// takes turns between the pipes, so one program that floods its output
// slows itself only.
//
// Rotation renames output.log to output.log.1 (output.log.1 to .2, and so
// on, the oldest beyond the kept number removed) and starts a new file. It
// happens only after a complete line, so no line is split between two files
// and none is lost; a program that writes no line feed at all is not
// rotated.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace vorlo::service {

struct RotationSettings {
  std::size_t maxBytes =
      std::size_t{10} * 1024 * 1024;  // rotate once a file reaches this
  int keep = 3;                       // rotated files kept
};

// Renames `file` to `file`.1 after shifting `file`.1 .. `file`.(keep-1) up by
// one; `file`.keep is replaced. With keep 0 the file is removed.
Status rotateFile(const std::filesystem::path& file, int keep);

// Appends `data` to `file` (opened or created as needed through `out`,
// whose size so far is `size`), rotating first when the file has reached
// the limit and ends with a line feed.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path file, RotationSettings settings);
  Status append(std::string_view data);

 private:
  std::filesystem::path file_;
  RotationSettings settings_;
  platform::UniqueFd out_;
  std::size_t size_ = 0;
  bool endsWithLine_ = true;
};

// The most the pump reads from one pipe before it turns to the next ready
// one. A line written by one program reaches its log after at most one
// chunk from each other writing program has been appended.
inline constexpr std::size_t kPumpChunk = 65536;
// A pipe holds at most this many chunks (its default capacity is 64 KiB).
inline constexpr int kPipeChunks = 16;

class OutputPump {
 public:
  explicit OutputPump(RotationSettings settings);
  // Reads every pipe to its end, or stops after what is buffered; closes
  // every file.
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // Appends whatever comes through `readEnd` to `file` until every writer
  // has closed the pipe.
  void add(platform::UniqueFd readEnd, const std::filesystem::path& file);

 private:
  struct Sink {
    platform::UniqueFd pipe;
    RotatingFile file;
  };
  void run();
  void wake();

  RotationSettings settings_;
  std::mutex mutex_;
  std::vector<Sink> added_;  // handed to the thread on its next turn
  bool stopping_ = false;
  platform::UniqueFd wakeRead_;
  platform::UniqueFd wakeWrite_;
  std::thread thread_;
};

}  // namespace vorlo::service
