// A report written to its file (local or on a share) while it is being
// made: the maker hands over pieces of the document, a thread of this writer
// writes them, and the two overlap. A document that is made whole at once is
// one piece.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "files/unifile.h"
#include "fleetreport/log_files.h"

namespace vorlo::fleetreport {

class ReportFile {
 public:
  // Opens `fileName`, replacing what it held. Reports are never sent to an
  // HTTP address, so a local name that merely begins with "http"
  // ("http-fleet.json") is a local file here. Errors hide the password.
  static Result<std::unique_ptr<ReportFile>> create(const std::string& fileName,
                                                    const Credentials& login);

  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // An empty buffer for the next piece, with the room of an earlier one.
  std::string freshPiece();
  // Queues `piece` to be written after the pieces before it. Waits while
  // two pieces are queued, so memory stays bounded.
  void write(std::string piece);
  // Writes what is queued and closes the file: the first error, if any.
  Status finish();

 private:
  ReportFile(std::unique_ptr<uniFile> file, uniFilerInput input);
  void writeQueued();

  std::unique_ptr<uniFile> file_;
  const uniFilerInput input_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  bool finishing_ = false;
  Status status_;
  std::jthread writer_;
};

// Writes `content` whole to `fileName`, replacing it.
Status writeReportFile(const std::string& fileName, const Credentials& login,
                       std::string content);

}  // namespace vorlo::fleetreport
