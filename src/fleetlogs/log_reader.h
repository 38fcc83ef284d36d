// The reader of run logs: any number of logs, each fed in pieces of any size,
// read into one Fleet.
//
// A log is read line by line as its bytes arrive (a LineFramer splits
// them); no log is held whole. A stream follows the runs in its lines,
// keeps the run it is reading (at most kMaxRunLines lines of at most
// kMaxLineBytes each) and hands every finished run to the reader, which
// keeps per till its newest run in full, its newest kEarlierRunsKept
// earlier runs as short records and the state of each integration. Memory
// is thus bounded by the number of tills, not by the bytes read.
//
// The runs of one log are followed by a RunFollower (what a run is, and
// where the runs of several tills interleave), each run's lines read by a
// RunBuilder, and each till's runs kept by a TillHistory. Lines that are no
// entry of the updater are counted, a few kept as examples, and never stop
// the reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "fleetlogs/fleet.h"

namespace vorlo::fleetlogs {

// What one log gave, told when it ends.
struct LogRead {
  std::uint64_t runs = 0;  // runs read from it
  bool notLog = false;     // it holds no run log
  bool ownReport = false;  // it is this report's own page, JSON or CSV
};

// Reads run logs into a Fleet. Thread-safe: several LogStreams may be fed on
// different threads at once; each LogStream is used by one thread.
//
// A run that starts after `latestStartSeconds` (the reference time plus the
// allowance for clocks running ahead) is counted on its till as "clock
// ahead" and never taken as its last run; a run whose start cannot be read
// is counted as such. The same run of a till (the same start) read from
// several files counts once. A till keeps at most kEarlierRunsKept earlier
// runs, the newest.
class FleetReader {
 public:
  // Without `keepLines` no till keeps its last run's lines: the views that
  // show them (the page, the JSON document) are not written.
  explicit FleetReader(std::int64_t latestStartSeconds =
                           std::numeric_limits<std::int64_t>::max(),
                       bool keepLines = true);
  ~FleetReader();
  FleetReader(const FleetReader&) = delete;
  FleetReader& operator=(const FleetReader&) = delete;

  // One log being read. Bytes arrive in pieces of any size; end() after the
  // last.
  class LogStream {
   public:
    virtual ~LogStream() = default;
    virtual void feed(std::string_view bytes) = 0;
    virtual LogRead end() = 0;
  };

  // A stream for one log file; `source` names it in the report (its
  // location). The stream must not outlive the reader.
  std::unique_ptr<LogStream> openLog(std::string source);
  // Notes a location that could not be read, with the reason.
  void addUnreadable(std::string what);
  // Notes what was read but deserves a word (Fleet::notices).
  void addNotice(std::string what);
  // The fleet, every till's status decided at `nowSeconds` (Unix time) with
  // the stale limit. Streams not yet ended are left out. What was read is
  // handed over: a second call finds only what was read since.
  Fleet finish(std::int64_t nowSeconds, std::chrono::seconds staleAfter);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlo::fleetlogs
