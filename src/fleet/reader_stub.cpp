// A stand-in log reader: runs, their hosts, completion and the first failure
// line. Replaced by the real reader.
#include <algorithm>
#include <mutex>

#include "common/timestamp.h"
#include "report/log_reader.h"

namespace vorlo::report {

std::string_view statusName(TillStatus status) {
  switch (status) {
    case TillStatus::failed:
      return "failed";
    case TillStatus::incomplete:
      return "incomplete";
    case TillStatus::stale:
      return "stale";
    case TillStatus::ok:
      return "ok";
  }
  return "";
}

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::unknown:
      return "";
    case Outcome::current:
      return "current";
    case Outcome::updated:
      return "updated";
    case Outcome::failed:
      return "failed";
    case Outcome::correctionFailed:
      return "correction failed";
  }
  return "";
}

// The mutex guards the fleet. Streams from openLog hold references to both, so a stream must not
// be used after its reader is destroyed.
struct FleetReader::State {
  std::mutex mutex;
  Fleet fleet;
};

namespace {

// A stream keeps its partial line, open run and counts to itself and takes the shared lock only to
// record a run or add its counts at the end. Streams of one reader can thus be fed from different
// threads, each stream by one thread at a time.
class StubStream final : public FleetReader::LogStream {
 public:
  StubStream(std::string source, std::mutex& mutex, Fleet& fleet)
      : source_(std::move(source)), mutex_(mutex), fleet_(fleet) {}

  void feed(std::string_view bytes) override {
    for (const char c : bytes) {
      if (c != '\n') {
        // A line may span several calls, so line_ carries its start over. Bytes past kMaxLineBytes
        // are dropped up to the newline, and the line still counts once.
        if (line_.size() < kMaxLineBytes) line_.push_back(c);
        continue;
      }
      takeLine();
    }
  }

  void end() override {
    // The last line may lack its newline, and a run still open here is recorded without
    // completion.
    if (!line_.empty()) takeLine();
    closeRun();
    const std::lock_guard lock(mutex_);
    fleet_.linesRead += lines_;
    fleet_.unknownLines += unknown_;
  }

 private:
  void takeLine() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    ++lines_;
    const auto space = line_.find(' ');
    const auto stamp = parseTimestamp(std::string_view(line_).substr(
        0, space == std::string::npos ? 0 : space));
    if (!stamp) {
      ++unknown_;
      line_.clear();
      return;
    }
    std::string_view text = std::string_view(line_).substr(space + 1);
    if (!text.empty() && text[0] == '\t') text.remove_prefix(1);
    constexpr std::string_view kStart = "Starting update process on host ";
    // A host part of "T1..." gives the host "T1". kStart ends in a space, so the closing dots
    // cannot overlap it and the length below cannot wrap under zero.
    if (text.starts_with(kStart) && text.ends_with("...")) {
      closeRun();
      open_ = true;
      till_ = Till{};
      till_.host = std::string(
          text.substr(kStart.size(), text.size() - kStart.size() - 3));
      till_.last.start = line_.substr(0, space);
      till_.last.startSeconds = stamp->unixSeconds;
      till_.source = source_;
    }
    if (open_) {
      if (till_.lines.size() < kMaxRunLines) till_.lines.push_back(line_);
      if (text == "Update process completed!") {
        till_.last.completed = true;
        closeRun();
      } else if (text.find("ailed") != std::string_view::npos &&
                 !till_.last.failed) {
        // Both "Failed" and "failed" match, and the first such line of a run becomes its reason.
        till_.last.failed = true;
        till_.reason = std::string(text);
      }
    }
    line_.clear();
  }

  void closeRun() {
    if (!open_) return;
    open_ = false;
    const std::lock_guard lock(mutex_);
    ++fleet_.runs;
    auto [it, added] = fleet_.tills.try_emplace(till_.host, till_);
    if (!added) {
      Till& known = it->second;
      // The latest start stays as last; at equal starts the run closed later takes its place. With
      // last 200 and earlier {100}, a run at 300 gives last 300 and earlier {100, 200}. An older
      // run is just appended, since finish sorts.
      if (known.last.startSeconds <= till_.last.startSeconds) {
        // Taken out first, because assigning till_ would replace the list with its own empty one.
        auto earlier = std::move(known.earlier);
        earlier.push_back(known.last);
        known = till_;
        known.earlier = std::move(earlier);
      } else {
        known.earlier.push_back(till_.last);
      }
    }
  }

  std::string source_;
  std::mutex& mutex_;
  Fleet& fleet_;
  std::string line_;
  bool open_ = false;
  Till till_;
  std::uint64_t lines_ = 0;
  std::uint64_t unknown_ = 0;
};

}  // namespace

FleetReader::FleetReader() : state_(std::make_unique<State>()) {}
FleetReader::~FleetReader() = default;

std::unique_ptr<FleetReader::LogStream> FleetReader::openLog(
    std::string source) {
  return std::make_unique<StubStream>(std::move(source), state_->mutex,
                                      state_->fleet);
}

void FleetReader::addUnreadable(std::string what) {
  const std::lock_guard lock(state_->mutex);
  state_->fleet.unreadable.push_back(std::move(what));
}

// Moves the fleet out, so call it once, after the streams have ended.
Fleet FleetReader::finish(std::int64_t nowSeconds,
                          std::chrono::seconds staleAfter) {
  const std::lock_guard lock(state_->mutex);
  Fleet fleet = std::move(state_->fleet);
  for (auto& [host, till] : fleet.tills) {
    std::sort(till.earlier.begin(), till.earlier.end(),
              [](const RunRecord& a, const RunRecord& b) {
                return a.startSeconds < b.startSeconds;
              });
    // The first check that holds decides, so an old run is stale even if it failed. With
    // staleAfter at 86400 seconds, an age of 86400 is not yet stale and 86401 is.
    if (nowSeconds - till.last.startSeconds > staleAfter.count()) {
      till.status = TillStatus::stale;
      till.reason = "no run since " + till.last.start;
    } else if (!till.last.completed) {
      till.status = TillStatus::incomplete;
      till.reason = "the run did not complete";
    } else if (till.last.failed) {
      till.status = TillStatus::failed;
    } else {
      till.status = TillStatus::ok;
    }
  }
  return fleet;
}

}  // namespace vorlo::report
