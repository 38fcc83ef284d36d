// The output of the integrations: each program writes its standard output
// and standard error into a pipe, and one thread of the service appends what
// comes to the program's log file, rotating it at a size limit. The thread
// takes turns between the pipes, so one program that floods its output
// slows itself only.
//
// Rotation renames output.log to output.log.1 (output.log.1 to .2, and so
// on, the oldest beyond the kept number removed) and starts a new file. A
// file is rotated at the last complete line that fits its size limit; a
// line begun in it may end in it within an eighth of the limit beyond; a
// longer line (or output without any line feed) is cut, so no file grows
// past the limit and an eighth.
//
// The log's directory belongs to the program, which may replace anything in
// it: the directory is opened without following a link at any step, the
// files are opened and renamed through its descriptor, and anything but a
// regular file of one name (a link, a FIFO, a device) is refused, not
// followed or waited on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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

// The same for the file `name` in the open directory `directory`; `shown`
// names it in errors.
Status rotateFileAt(int directory, const std::string& name, int keep,
                    const std::filesystem::path& shown);

// Appends `data` to `file` (opened or created as needed), rotating before it
// would pass the limit.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path file, RotationSettings settings);
  Status append(std::string_view data);

 private:
  Status open();

  platform::UniqueFd directory_;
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
  // The pump's thread and the pipes it serves, in the form of the system.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlo::service
