#include "report/log_reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/timestamp.h"
#include "common/utf8.h"
#include "report/line_matcher.h"
#include "report/run_builder.h"

namespace vorlo::report {
namespace {

// A line is matched on at most this many bytes; the rest of a longer line is
// skipped, so a huge line costs no memory.
constexpr std::size_t kMatchedLineBytes = std::size_t{64} * 1024;
// A file none of whose first lines is an entry of the updater is no run log.
constexpr std::size_t kLinesToFindALog = 100;
constexpr std::size_t kMaxUnknownExamples = 20;
// A run still open when the same file shows another till's start this long
// after it was cut off (a till switched off), not running alongside.
constexpr std::int64_t kLongestRunSeconds = std::int64_t{12} * 3600;

// Orders runs of one till: by start, then by file and place in the file, so
// the outcome does not depend on which file was read first.
struct RunOrder {
  std::int64_t startSeconds = 0;
  std::string_view source;
  std::uint64_t index = 0;
  auto key() const { return std::tie(startSeconds, source, index); }
  bool operator<(const RunOrder& other) const { return key() < other.key(); }
};

}  // namespace

struct FleetReader::Impl {
  struct IntegrationData {
    IntegrationState state;
    bool seen = false;
    RunOrder stateFrom;
    bool versionSeen = false;
    RunOrder versionFrom;
  };

  struct TillData {
    std::shared_ptr<const std::string> source;
    std::uint64_t index = 0;
    RunData last;
    std::map<std::string, IntegrationData, std::less<>> integrations;
    std::vector<RunRecord> earlier;

    RunOrder order() const { return {last.startSeconds, *source, index}; }
  };

  class Stream;

  static RunRecord recordOf(const RunData& run) {
    RunRecord record;
    record.start = run.start;
    record.startSeconds = run.startSeconds;
    record.completed = run.completed && !run.interleaved;
    record.failed = record.completed && run.failed;
    return record;
  }

  // Takes a finished run (its buffers are swapped, not copied).
  void merge(RunData& run, const std::shared_ptr<const std::string>& source,
             std::uint64_t index) {
    const std::lock_guard lock(mutex);
    ++runs;
    auto found = tills.find(std::string_view(run.host));
    if (found == tills.end()) {
      found = tills.emplace(run.host, TillData{}).first;
    }
    TillData& till = found->second;
    const RunOrder order{run.startSeconds, *source, index};
    for (std::size_t i = 0; i < run.integrationCount; ++i) {
      const RunIntegration& in = run.integrations[i];
      auto at = till.integrations.find(std::string_view(in.name));
      if (at == till.integrations.end()) {
        at = till.integrations.emplace(in.name, IntegrationData{}).first;
        at->second.state.name = in.name;
      }
      IntegrationData& data = at->second;
      if (in.versionKnown && (!data.versionSeen || data.versionFrom < order)) {
        data.versionSeen = true;
        data.versionFrom = order;
        data.state.version = in.version;
      }
      if (!data.seen || data.stateFrom < order) {
        data.seen = true;
        data.stateFrom = order;
        IntegrationState& state = data.state;
        state.outcome = in.outcome;
        state.from = in.from;
        state.to = in.to;
        state.step = in.step;
        state.reason = in.reason;
        state.logsKept = in.logsKept;
        state.uninstalled = in.removed && !in.installed;
      }
    }
    if (!till.source) {
      till.source = source;
      till.index = index;
      std::swap(till.last, run);
      return;
    }
    if (till.order() < order) {
      till.earlier.push_back(recordOf(till.last));
      till.source = source;
      till.index = index;
      std::swap(till.last, run);
    } else {
      till.earlier.push_back(recordOf(run));
    }
  }

  std::mutex mutex;
  // By host name; looked up once per run with the run's own name.
  struct HostHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view host) const {
      return std::hash<std::string_view>{}(host);
    }
  };
  std::unordered_map<std::string, TillData, HostHash, std::equal_to<>> tills;
  std::uint64_t runs = 0;
  std::uint64_t linesRead = 0;
  std::uint64_t unknownLines = 0;
  std::vector<std::string> unknownExamples;
  std::vector<InterleavedSource> interleaved;
  std::vector<std::string> unreadable;
  std::vector<std::string> notLogs;
};

// One log: splits the bytes into lines, follows its runs, and hands each
// finished run to the reader.
class FleetReader::Impl::Stream final : public FleetReader::LogStream {
 public:
  Stream(Impl& reader, std::string source)
      : reader_(reader),
        source_(std::make_shared<const std::string>(
            isValidUtf8(source) ? std::move(source) : toValidUtf8(source))) {
    pending_.reserve(256);
  }

  ~Stream() override = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void feed(std::string_view bytes) override {
    if (ended_ || notLog_) return;
    while (!bytes.empty() && !notLog_) {
      if (skipping_) {
        const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
        if (newline == nullptr) return;
        bytes.remove_prefix(
            static_cast<std::size_t>(static_cast<const char*>(newline) -
                                     bytes.data()) +
            1);
        skipping_ = false;
        continue;
      }
      if (!pending_.empty()) {
        const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
        const std::size_t upTo =
            newline == nullptr
                ? bytes.size()
                : static_cast<std::size_t>(static_cast<const char*>(newline) -
                                           bytes.data());
        const std::size_t room = kMatchedLineBytes - pending_.size();
        pending_.append(bytes.substr(0, std::min(upTo, room)));
        if (newline == nullptr && upTo < room) return;
        line(pending_);
        pending_.clear();
        if (newline == nullptr || upTo > room) {
          // Cut: the rest of this line is skipped.
          skipping_ = newline == nullptr;
          bytes.remove_prefix(newline == nullptr ? bytes.size() : upTo + 1);
        } else {
          bytes.remove_prefix(upTo + 1);
        }
        continue;
      }
      // The lines that lie whole in this piece are read where they are.
      const char* at = bytes.data();
      const char* const end = at + bytes.size();
      while (at < end && !notLog_) {
        const void* newline = std::memchr(at, '\n', end - at);
        if (newline == nullptr) break;
        const char* const lineEnd = static_cast<const char*>(newline);
        line(std::string_view(
            at, std::min<std::size_t>(lineEnd - at, kMatchedLineBytes)));
        at = lineEnd + 1;
      }
      bytes.remove_prefix(static_cast<std::size_t>(at - bytes.data()));
      if (notLog_) return;
      if (bytes.size() >= kMatchedLineBytes) {
        line(bytes.substr(0, kMatchedLineBytes));
        skipping_ = true;
        bytes.remove_prefix(kMatchedLineBytes);
        continue;
      }
      pending_.assign(bytes);
      return;
    }
  }

  void end() override {
    if (ended_) return;
    if (!notLog_ && !pending_.empty()) {
      // A torn last line: read as far as it goes.
      line(pending_);
      pending_.clear();
    }
    if (!notLog_ && recognised_ == 0 && lines_ > 0) declareNotLog();
    if (!notLog_) {
      if (open_) cutOff();
      closeRegion();
    }
    ended_ = true;
    const std::lock_guard lock(reader_.mutex);
    if (notLog_) {
      reader_.notLogs.push_back(*source_);
      return;
    }
    reader_.linesRead += lines_;
    reader_.unknownLines += unknown_;
    for (std::string& example : examples_) {
      if (reader_.unknownExamples.size() == kMaxUnknownExamples) break;
      reader_.unknownExamples.push_back(std::move(example));
    }
    if (!interleavedHosts_.empty()) {
      std::ranges::sort(interleavedHosts_);
      const auto [first, last] = std::ranges::unique(interleavedHosts_);
      interleavedHosts_.erase(first, last);
      reader_.interleaved.push_back({*source_, std::move(interleavedHosts_)});
    }
  }

 private:
  // A run of the region where runs of several tills interleave.
  struct RegionRun {
    std::string host;
    std::string start;
    std::int64_t startSeconds = 0;
    std::string line;
    std::uint64_t index = 0;
  };

  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    ++lines_;
    MatchedLine matched = matchLine(text);
    if (!matched.entry || (matched.headline && !matched.known)) {
      // A torn line may hold the start of the next entry.
      if (const std::size_t at = nextEntry(text); at != 0) {
        --lines_;
        line(text.substr(at));
        return;
      }
      noteUnknown(text);
      return;
    }
    if (matched.form == Entry::verbatim && !matched.headline) {
      // A torn entry followed by the next one on the same line.
      if (const std::size_t at = nextEntry(text); at != 0) {
        // The torn part counts as a line of its own.
        noteUnknown(text.substr(0, at));
        line(text.substr(at));
        return;
      }
    }
    ++recognised_;
    if (matched.headline && matched.form == Entry::runStarted) {
      started(text, matched);
      return;
    }
    if (matched.headline && matched.form == Entry::runCompleted) {
      completed(text);
      return;
    }
    if (inRegion()) return;
    if (!open_) {
      // Outside a run only the run log's own notes stand.
      if (matched.headline || (matched.form != Entry::creatingLogFileFailed &&
                               matched.form != Entry::writingLogFileFailed)) {
        noteUnknown(text);
      }
      return;
    }
    if (!run_.add(text, matched)) noteUnknown(text);
  }

  void started(std::string_view text, const MatchedLine& matched) {
    const std::string_view host = matched.args[0];
    const auto parsed = parseTimestamp(matched.stamp);
    const std::int64_t seconds = parsed ? parsed->unixSeconds : 0;
    if (inRegion()) {
      if (seconds - regionLatest_ > kLongestRunSeconds) {
        closeRegion();
      } else {
        addToRegion(host, matched.stamp, seconds, text, nextIndex_++);
        ++regionOpen_;
        return;
      }
    }
    if (open_) {
      const RunData& open = run_.data();
      if (open.host == host ||
          seconds - open.startSeconds > kLongestRunSeconds) {
        cutOff();
      } else {
        // Another till's run while this one is open: the file is shared
        // and its entries interleave.
        addToRegion(open.host, open.start, open.startSeconds, open.line(0),
                    openIndex_);
        open_ = false;
        addToRegion(host, matched.stamp, seconds, text, nextIndex_++);
        regionOpen_ = 2;
        return;
      }
    }
    run_.begin(host, matched.stamp, seconds, text);
    open_ = true;
    openIndex_ = nextIndex_++;
  }

  void completed(std::string_view text) {
    if (inRegion()) {
      if (--regionOpen_ == 0) closeRegion();
      return;
    }
    if (!open_) return;
    run_.complete(text);
    open_ = false;
    reader_.merge(run_.data(), source_, openIndex_);
  }

  void cutOff() {
    run_.cutOff();
    open_ = false;
    reader_.merge(run_.data(), source_, openIndex_);
  }

  bool inRegion() const { return !region_.empty(); }

  void addToRegion(std::string_view host, std::string_view stamp,
                   std::int64_t seconds, std::string_view text,
                   std::uint64_t index) {
    region_.push_back({std::string(host), std::string(stamp), seconds,
                       std::string(text.substr(0, kMaxLineBytes)), index});
    regionLatest_ = std::max(regionLatest_, seconds);
  }

  // Hands the region's runs to the reader, each as its start alone.
  void closeRegion() {
    for (RegionRun& started : region_) {
      run_.begin(started.host, started.start, started.startSeconds,
                 started.line);
      run_.markInterleaved();
      interleavedHosts_.push_back(std::move(started.host));
      reader_.merge(run_.data(), source_, started.index);
    }
    region_.clear();
    regionOpen_ = 0;
    regionLatest_ = 0;
  }

  // Where, after the front, the next time stamp followed by a space begins
  // (a torn line followed by the next entry); 0 when nowhere.
  static std::size_t nextEntry(std::string_view text) {
    for (std::size_t at = text.find('T', 1); at != std::string_view::npos;
         at = text.find('T', at + 1)) {
      if (at < 10) continue;
      const std::size_t begin = at - 10;
      if (begin == 0) continue;
      const std::size_t length = timestampLength(text.substr(begin));
      if (length != 0 && begin + length < text.size() &&
          text[begin + length] == ' ') {
        return begin;
      }
    }
    return 0;
  }

  void noteUnknown(std::string_view text) {
    ++unknown_;
    if (examples_.size() < kMaxUnknownExamples) {
      examples_.push_back(*source_ + ": " + oneLine(text));
    }
    if (recognised_ == 0 && lines_ >= kLinesToFindALog) declareNotLog();
  }

  // Forgets what was read: the file is something else than a run log.
  void declareNotLog() {
    notLog_ = true;
    unknown_ = 0;
    lines_ = 0;
    examples_.clear();
    pending_.clear();
  }

  Impl& reader_;
  std::shared_ptr<const std::string> source_;
  std::string pending_;    // the start of a line whose end has not arrived
  bool skipping_ = false;  // in the cut-off rest of a huge line
  bool ended_ = false;
  bool notLog_ = false;
  std::uint64_t lines_ = 0;
  std::uint64_t recognised_ = 0;
  std::uint64_t unknown_ = 0;
  std::vector<std::string> examples_;

  RunBuilder run_;
  bool open_ = false;
  std::uint64_t openIndex_ = 0;
  std::uint64_t nextIndex_ = 1;

  std::vector<RegionRun> region_;
  std::size_t regionOpen_ = 0;
  std::int64_t regionLatest_ = 0;
  std::vector<std::string> interleavedHosts_;
};

FleetReader::FleetReader() : impl_(std::make_unique<Impl>()) {}

FleetReader::~FleetReader() = default;

std::unique_ptr<FleetReader::LogStream> FleetReader::openLog(
    std::string source) {
  return std::make_unique<Impl::Stream>(*impl_, std::move(source));
}

void FleetReader::addUnreadable(std::string what) {
  const std::lock_guard lock(impl_->mutex);
  impl_->unreadable.push_back(std::move(what));
}

namespace {

std::string hoursText(std::chrono::seconds limit) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(limit);
  if (hours == limit) return std::to_string(hours.count()) + " h";
  return std::to_string(limit.count()) + " s";
}

// The status of a till whose newest run is `run`, and why.
std::pair<TillStatus, std::string> statusOf(const RunData& run,
                                            const std::string& source,
                                            std::int64_t nowSeconds,
                                            std::chrono::seconds staleAfter) {
  if (run.startSeconds < nowSeconds - staleAfter.count()) {
    return {TillStatus::stale, "no run within " + hoursText(staleAfter) +
                                   "; the last one started " + run.start};
  }
  if (run.interleaved) {
    return {TillStatus::incomplete,
            "its runs interleave with other tills' runs in " + source +
                ", so only their starts can be told apart: give this till "
                "its own log file (-logFileName)"};
  }
  if (!run.completed) {
    std::string reason = "no completion entry: the run was cut off";
    if (!run.lastStep.empty()) reason += " during " + run.lastStep;
    return {TillStatus::incomplete, reason};
  }
  if (run.failed) return {TillStatus::failed, run.firstFailure};
  return {TillStatus::ok, ""};
}

}  // namespace

Fleet FleetReader::finish(std::int64_t nowSeconds,
                          std::chrono::seconds staleAfter) {
  const std::lock_guard lock(impl_->mutex);
  Fleet fleet;
  fleet.runs = impl_->runs;
  fleet.linesRead = impl_->linesRead;
  fleet.unknownLines = impl_->unknownLines;
  fleet.unknownExamples = impl_->unknownExamples;
  fleet.interleaved = impl_->interleaved;
  std::ranges::sort(fleet.interleaved, {}, &InterleavedSource::source);
  fleet.unreadable = impl_->unreadable;
  fleet.notLogs = impl_->notLogs;
  std::ranges::sort(fleet.notLogs);
  for (const auto& [host, data] : impl_->tills) {
    Till till;
    till.host = host;
    const RunData& run = data.last;
    till.source = *data.source;
    auto [status, reason] = statusOf(run, till.source, nowSeconds, staleAfter);
    till.status = status;
    till.reason = oneLine(reason);
    till.last = Impl::recordOf(run);
    till.interleaved = run.interleaved;
    for (std::size_t i = 0; i < run.lineEnds.size(); ++i) {
      till.lines.push_back(oneLine(run.line(i)));
    }
    for (const auto& [name, integration] : data.integrations) {
      IntegrationState state = integration.state;
      for (std::string* text :
           {&state.name, &state.version, &state.from, &state.to, &state.step,
            &state.reason, &state.logsKept}) {
        *text = oneLine(*text);
      }
      till.integrations.push_back(std::move(state));
    }
    till.earlier = data.earlier;
    std::ranges::sort(till.earlier, [](const RunRecord& a, const RunRecord& b) {
      return std::tie(a.startSeconds, a.start) <
             std::tie(b.startSeconds, b.start);
    });
    fleet.tills.emplace(till.host, std::move(till));
  }
  return fleet;
}

}  // namespace vorlo::report
