// Follows the runs in the lines of one log, in order: where each run begins
// and ends, what its lines say (read by a RunBuilder), and where the runs of
// several tills interleave in one file, so that only their starts can be
// told apart. Each finished run is handed to a sink with its place in the
// file.
//
// What a run is: it begins at "Starting update process on host %s..." and
// ends at "Update process completed!"; a run that is followed by another
// start of its till, or by a start long after it, without its completion
// entry (a till switched off) is cut off. Detail entries belong to the run
// open at the time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleetlogs/line_matcher.h"
#include "fleetlogs/run_builder.h"

namespace vorlo::fleetlogs {

class RunFollower {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // The run in the builder is finished; `index` is its place among the
    // file's runs.
    virtual void finished(RunData& run, std::uint64_t index) = 0;
    // A run of `host` at `seconds` is about to begin in the builder, whose
    // lines are still those of the run finished last (nothing: the file
    // ended).
    virtual void beginning(std::optional<std::string_view> host,
                           std::int64_t seconds) = 0;
  };

  RunFollower(RunBuilder& builder, Sink& sink) : run_(builder), sink_(sink) {}

  // One recognised entry of the log. Returns false when it has no place in
  // a run (outside any run, or an outside text where the updater writes
  // none): the caller counts it as not understood.
  bool entry(std::string_view text, const MatchedLine& matched);
  // The log ended: the open run is cut off, and every run handed over.
  void end();

  // The hosts whose runs interleaved with other tills' runs, in file order,
  // possibly repeated.
  std::vector<std::string>& interleavedHosts() { return interleavedHosts_; }

 private:
  // A run of the region where runs of several tills interleave.
  struct RegionRun {
    std::string host;
    std::string start;
    std::int64_t startSeconds = 0;
    bool readable = true;
    std::string line;
    std::uint64_t index = 0;
  };

  void started(std::string_view text, const MatchedLine& matched);
  void completed(std::string_view text);
  void cutOff();
  void beginRun(std::string_view host, std::string_view stamp,
                std::int64_t seconds, bool readable, std::string_view line);
  bool inRegion() const { return !region_.empty(); }
  void addToRegion(std::string_view host, std::string_view stamp,
                   std::int64_t seconds, bool readable, std::string_view text,
                   std::uint64_t index);
  void closeRegion();

  RunBuilder& run_;
  Sink& sink_;
  bool open_ = false;
  std::uint64_t openIndex_ = 0;
  std::uint64_t nextIndex_ = 1;
  // The start of the last run read.
  std::int64_t lastSeconds_ = 0;
  std::vector<RegionRun> region_;
  std::size_t regionOpen_ = 0;
  std::int64_t regionLatest_ = 0;
  std::vector<std::string> interleavedHosts_;
};

}  // namespace vorlo::fleetlogs
