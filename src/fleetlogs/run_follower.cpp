#include "fleetlogs/run_follower.h"

#include <algorithm>

#include "common/timestamp.h"

namespace vorlo::fleetlogs {
namespace {

// A run still open when the same file shows another till's start this long
// after it was cut off (a till switched off), not running alongside.
constexpr std::int64_t kLongestRunSeconds = std::int64_t{12} * 3600;
// Runs held while the runs of several tills interleave in one file: beyond
// this many the region is closed and a new one begun, so a file of nothing
// but interleaved starts costs no more.
constexpr std::size_t kMaxRegionRuns = 1024;

}  // namespace

bool RunFollower::entry(std::string_view text, const MatchedLine& matched) {
  if (matched.headline && matched.form == Entry::runStarted) {
    started(text, matched);
    return true;
  }
  if (matched.headline && matched.form == Entry::runCompleted) {
    completed(text);
    return true;
  }
  if (inRegion()) return true;
  if (!open_) {
    // Outside a run only the run log's own notes stand.
    return !matched.headline && (matched.form == Entry::creatingLogFileFailed ||
                                 matched.form == Entry::writingLogFileFailed);
  }
  return run_.add(text, matched);
}

void RunFollower::end() {
  if (open_) cutOff();
  closeRegion();
  sink_.beginning(std::nullopt, 0);
}

// Starts reading a run in the builder, whose lines may still be those of
// its till's newest run: the sink settles them first.
void RunFollower::beginRun(std::string_view host, std::string_view stamp,
                           std::int64_t seconds, bool readable,
                           std::string_view line) {
  sink_.beginning(host, seconds);
  run_.begin(host, stamp, seconds, line);
  run_.data().startReadable = readable;
}

void RunFollower::started(std::string_view text, const MatchedLine& matched) {
  const std::string_view host = matched.args[0];
  const auto parsed = parseTimestamp(matched.stamp);
  // A start that cannot be placed in time stands where it is in the file.
  const std::int64_t seconds = parsed ? parsed->unixSeconds : lastSeconds_;
  const bool readable = parsed.has_value();
  lastSeconds_ = seconds;
  if (inRegion()) {
    if (seconds - regionLatest_ > kLongestRunSeconds ||
        region_.size() >= kMaxRegionRuns) {
      closeRegion();
    } else {
      addToRegion(host, matched.stamp, seconds, readable, text, nextIndex_++);
      ++regionOpen_;
      return;
    }
  }
  if (open_) {
    const RunData& open = run_.data();
    if (open.host == host || seconds - open.startSeconds > kLongestRunSeconds) {
      cutOff();
    } else {
      // Another till's run while this one is open: the file is shared
      // and its entries interleave.
      addToRegion(open.host, open.start, open.startSeconds, open.startReadable,
                  open.line(0), openIndex_);
      open_ = false;
      addToRegion(host, matched.stamp, seconds, readable, text, nextIndex_++);
      regionOpen_ = 2;
      return;
    }
  }
  beginRun(host, matched.stamp, seconds, readable, text);
  open_ = true;
  openIndex_ = nextIndex_++;
}

void RunFollower::completed(std::string_view text) {
  if (inRegion()) {
    if (--regionOpen_ == 0) closeRegion();
    return;
  }
  if (!open_) return;
  run_.complete(text);
  open_ = false;
  sink_.finished(run_.data(), openIndex_);
}

void RunFollower::cutOff() {
  run_.cutOff();
  open_ = false;
  sink_.finished(run_.data(), openIndex_);
}

void RunFollower::addToRegion(std::string_view host, std::string_view stamp,
                              std::int64_t seconds, bool readable,
                              std::string_view text, std::uint64_t index) {
  region_.push_back({std::string(host), std::string(stamp), seconds, readable,
                     std::string(text.substr(0, kMaxLineBytes)), index});
  regionLatest_ = std::max(regionLatest_, seconds);
}

// Hands the region's runs to the reader, each as its start alone.
void RunFollower::closeRegion() {
  for (RegionRun& started : region_) {
    beginRun(started.host, started.start, started.startSeconds,
             started.readable, started.line);
    run_.markInterleaved();
    interleavedHosts_.push_back(std::move(started.host));
    sink_.finished(run_.data(), started.index);
  }
  region_.clear();
  regionOpen_ = 0;
  regionLatest_ = 0;
}

}  // namespace vorlo::fleetlogs
