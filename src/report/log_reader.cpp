#include "report/log_reader.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/timestamp.h"
#include "common/utf8.h"
#include "report/line_framer.h"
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
constexpr std::size_t kEarlierRunsExpected = 32;
// A run still open when the same file shows another till's start this long
// after it was cut off (a till switched off), not running alongside.
constexpr std::int64_t kLongestRunSeconds = std::int64_t{12} * 3600;
// Runs held while the runs of several tills interleave in one file: beyond
// this many the region is closed and a new one begun, so a file of nothing
// but interleaved starts costs no more.
constexpr std::size_t kMaxRegionRuns = 1024;
// The first line of this report's own outputs: the JSON document, the CSV
// table and the page.
constexpr std::string_view kOwnReportHeads[] = {
    R"({"generatedAt":)", "host,lastRun,status,", "<!DOCTYPE html>"};

// Orders runs of one till: by start, then by file and place in the file, so
// the outcome does not depend on which file was read first. `source` points
// to a name the reader keeps for as long as it lives.
struct RunOrder {
  std::int64_t startSeconds = 0;
  const std::string* source = nullptr;
  std::uint64_t index = 0;
  bool operator<(const RunOrder& other) const {
    if (startSeconds != other.startSeconds) {
      return startSeconds < other.startSeconds;
    }
    if (source != other.source) {
      if (source == nullptr || other.source == nullptr) {
        return source == nullptr;
      }
      if (const int order = source->compare(*other.source); order != 0) {
        return order < 0;
      }
    }
    return index < other.index;
  }
};

// Earlier runs, oldest first, and the same run once: of two copies of a run
// the one that completed is kept.
bool byStartThenCompleted(const RunRecord& a, const RunRecord& b) {
  return std::tuple(a.startSeconds, a.start.view(), !a.completed) <
         std::tuple(b.startSeconds, b.start.view(), !b.completed);
}
bool sameStart(const RunRecord& a, const RunRecord& b) {
  return a.startSeconds == b.startSeconds && a.start.view() == b.start.view();
}

RunRecord recordOf(const RunData& run) {
  RunRecord record;
  record.start = run.start;
  record.startSeconds = run.startSeconds;
  record.completed = run.completed && !run.interleaved;
  record.failed = record.completed && run.failed;
  return record;
}

// What the logs tell of one integration on one till, and from which run
// each part comes.
struct IntegrationData {
  IntegrationState state;
  bool seen = false;
  RunOrder stateFrom;
  bool versionSeen = false;
  RunOrder versionFrom;

  // Takes what `other` knows from runs newer than the ones this knows of.
  void absorb(IntegrationData& other) {
    if (other.versionSeen &&
        (!versionSeen || versionFrom < other.versionFrom)) {
      versionSeen = true;
      versionFrom = other.versionFrom;
      state.version = std::move(other.state.version);
      state.uninstalled = other.state.uninstalled;
    }
    if (other.seen && (!seen || stateFrom < other.stateFrom)) {
      seen = true;
      stateFrom = other.stateFrom;
      std::string version = std::move(state.version);
      const bool uninstalled = state.uninstalled;
      state = std::move(other.state);
      state.version = std::move(version);
      state.uninstalled = uninstalled;
    }
  }
};

// One till: its newest run in full, earlier runs as records.
struct TillData {
  RunOrder order;  // source is null while the till has no run placed in time
  RunData last;
  std::map<std::string, IntegrationData, std::less<>> integrations;
  std::vector<RunRecord> earlier;
  // Other files that hold the same last run.
  std::vector<const std::string*> lastAlsoIn;
  std::uint64_t duplicates = 0;
  std::uint64_t aheadRuns = 0;
  std::int64_t aheadLatestSeconds = 0;
  Stamp aheadLatest;
  std::uint64_t unreadableStamps = 0;
  // The runs not placed in time, each once: those ahead by their start,
  // those whose start is unreadable by its text and how many of the same
  // text came before it in its file (a copy of the file has the same).
  // Rare, so kept whole.
  std::set<std::string, std::less<>> aheadStarts;
  std::set<std::string, std::less<>> unreadableKeys;

  // Whether the run is new: a copy of one already counted is a duplicate.
  bool noteAhead(const RunData& run) {
    if (!aheadStarts.emplace(run.start).second) {
      ++duplicates;
      return false;
    }
    if (aheadRuns++ == 0 || run.startSeconds > aheadLatestSeconds) {
      aheadLatestSeconds = run.startSeconds;
      aheadLatest = run.start;
    }
    return true;
  }
  bool noteUnreadable(std::string key) {
    if (!unreadableKeys.emplace(std::move(key)).second) {
      ++duplicates;
      return false;
    }
    ++unreadableStamps;
    return true;
  }

  // Sorts the earlier runs, drops the copies of one run (and of the last)
  // and keeps the newest kEarlierRunsKept.
  void compact() {
    std::ranges::sort(earlier, byStartThenCompleted);
    const auto [first, end] = std::ranges::unique(earlier, sameStart);
    duplicates += static_cast<std::uint64_t>(end - first);
    earlier.erase(first, end);
    if (order.source != nullptr) {
      const RunRecord newest = recordOf(last);
      const auto copies = std::ranges::remove_if(
          earlier,
          [&](const RunRecord& run) { return sameStart(run, newest); });
      duplicates += static_cast<std::uint64_t>(copies.size());
      earlier.erase(copies.begin(), copies.end());
    }
    if (earlier.size() > kEarlierRunsKept) {
      earlier.erase(
          earlier.begin(),
          earlier.end() - static_cast<std::ptrdiff_t>(kEarlierRunsKept));
    }
  }
  void compactWhenFull() {
    if (earlier.size() >= 2 * kEarlierRunsKept) compact();
  }

  // Whether a run starting at `from` with `run`'s stamp is a copy of the
  // last one. A copy that completed where the last did not replaces it.
  bool isCopyOfLast(const RunData& run, const RunOrder& from) const {
    return order.source != nullptr && from.startSeconds == order.startSeconds &&
           run.start == last.start && !(run.completed && !last.completed);
  }
  void addLastSource(const std::string* source) {
    if (source != order.source &&
        std::ranges::find(lastAlsoIn, source) == lastAlsoIn.end()) {
      lastAlsoIn.push_back(source);
    }
  }

  void addIntegrations(const RunData& run, const RunOrder& from) {
    for (std::size_t i = 0; i < run.integrationCount; ++i) {
      const RunIntegration& in = run.integrations[i];
      auto at = integrations.find(std::string_view(in.name));
      if (at == integrations.end()) {
        at = integrations.emplace(in.name, IntegrationData{}).first;
        at->second.state.name = in.name;
      }
      IntegrationData& data = at->second;
      if (in.versionKnown && (!data.versionSeen || data.versionFrom < from)) {
        data.versionSeen = true;
        data.versionFrom = from;
        data.state.version = in.version;
        data.state.uninstalled = in.removed && !in.installed;
      }
      if (!data.seen || data.stateFrom < from) {
        data.seen = true;
        data.stateFrom = from;
        IntegrationState& state = data.state;
        state.outcome = in.outcome;
        state.from = in.from;
        state.to = in.to;
        state.step = in.step;
        state.reason = in.reason;
        state.logsKept = in.logsKept;
        state.seenIn = run.start;
      }
    }
  }

  // Takes a finished run of this till. Returns whether it is the newest so
  // far: `last` then holds all of it but its lines, which stay with the
  // caller (most runs are followed by a newer one of the same till, and
  // their lines are never needed).
  bool addRun(const RunData& run, const RunOrder& from) {
    addIntegrations(run, from);
    if (isCopyOfLast(run, from)) {
      ++duplicates;
      addLastSource(from.source);
      return false;
    }
    const bool replacesCopy = order.source != nullptr &&
                              from.startSeconds == order.startSeconds &&
                              run.start == last.start;
    if (order.source != nullptr) {
      // A till with more than one run usually has a month of them.
      if (earlier.empty()) earlier.reserve(kEarlierRunsExpected);
      if (!replacesCopy && from < order) {
        earlier.push_back(recordOf(run));
        compactWhenFull();
        return false;
      }
      if (replacesCopy) {
        ++duplicates;
      } else {
        earlier.push_back(recordOf(last));
        lastAlsoIn.clear();
      }
    }
    const std::string* previous = order.source;
    order = from;
    if (replacesCopy) addLastSource(previous);
    last.host = run.host;
    last.start = run.start;
    last.startSeconds = run.startSeconds;
    last.completed = run.completed;
    last.failed = run.failed;
    last.interleaved = run.interleaved;
    last.firstFailure = run.firstFailure;
    last.lastStep = run.lastStep;
    last.lineBytes.clear();
    last.lineEnds.clear();
    last.lineGaps.clear();
    // What the run did to each integration is kept by integration.
    last.integrationCount = 0;
    compactWhenFull();
    return true;
  }

  // Takes everything `other` knows of the same till.
  void absorb(TillData& other) {
    for (auto& [name, data] : other.integrations) {
      auto at = integrations.find(name);
      if (at == integrations.end()) {
        integrations.emplace(name, std::move(data));
      } else {
        at->second.absorb(data);
      }
    }
    duplicates += other.duplicates;
    for (auto& key : other.unreadableKeys) {
      if (unreadableKeys.insert(key).second) {
        ++unreadableStamps;
      } else {
        ++duplicates;
      }
    }
    for (auto& start : other.aheadStarts) {
      if (!aheadStarts.insert(start).second) ++duplicates;
    }
    aheadRuns = aheadStarts.size();
    if (other.aheadRuns > 0 &&
        (aheadLatest.empty() ||
         other.aheadLatestSeconds > aheadLatestSeconds)) {
      aheadLatestSeconds = other.aheadLatestSeconds;
      aheadLatest = other.aheadLatest;
    }
    if (other.order.source == nullptr) {
      // Nothing of the other placed in time.
    } else if (order.source == nullptr) {
      order = other.order;
      last = std::move(other.last);
      lastAlsoIn = std::move(other.lastAlsoIn);
    } else if (other.order.startSeconds == order.startSeconds &&
               other.last.start == last.start) {
      // The same last run in both: one of them counts.
      ++duplicates;
      std::vector<const std::string*> sources = std::move(lastAlsoIn);
      sources.push_back(order.source);
      sources.insert(sources.end(), other.lastAlsoIn.begin(),
                     other.lastAlsoIn.end());
      sources.push_back(other.order.source);
      if (other.last.completed && !last.completed) {
        order = other.order;
        last = std::move(other.last);
      }
      lastAlsoIn.clear();
      for (const std::string* source : sources) addLastSource(source);
    } else if (order < other.order) {
      earlier.push_back(recordOf(last));
      order = other.order;
      last = std::move(other.last);
      lastAlsoIn = std::move(other.lastAlsoIn);
    } else {
      earlier.push_back(recordOf(other.last));
    }
    earlier.insert(earlier.end(),
                   std::make_move_iterator(other.earlier.begin()),
                   std::make_move_iterator(other.earlier.end()));
    compactWhenFull();
  }
};

// Tills by host name; looked up once per run with the run's own name.
struct HostHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view host) const {
    return std::hash<std::string_view>{}(host);
  }
};
using TillTable =
    std::unordered_map<std::string, TillData, HostHash, std::equal_to<>>;

}  // namespace

struct FleetReader::Impl {
  class Stream;

  // Moves the tills of one log into the fleet's.
  void absorb(TillTable& read) {
    for (auto& [host, data] : read) {
      auto at = tills.find(std::string_view(host));
      if (at == tills.end()) {
        tills.emplace(host, std::move(data));
      } else {
        at->second.absorb(data);
      }
    }
    read.clear();
  }

  explicit Impl(std::int64_t latest) : latestStartSeconds(latest) {}

  const std::int64_t latestStartSeconds;
  std::mutex mutex;
  // The names of the logs read; a till's runs point to them.
  std::deque<std::string> sources;
  // For each log, the start of its newest run placed in time.
  std::unordered_map<const std::string*, std::int64_t> newestRunIn;
  std::vector<std::string> ownReports;
  std::vector<std::string> unreadableStamps;
  std::vector<std::string> notices;
  TillTable tills;
  std::vector<std::unique_ptr<RunBuilder>> idleBuilders;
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
class FleetReader::Impl::Stream final : public FleetReader::LogStream,
                                        private LineSink {
 public:
  Stream(Impl& reader, const std::string& source,
         std::unique_ptr<RunBuilder> builder)
      : reader_(reader),
        source_(source),
        builder_(std::move(builder)),
        run_(*builder_) {}

  ~Stream() override {
    const std::lock_guard lock(reader_.mutex);
    reader_.idleBuilders.push_back(std::move(builder_));
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void feed(std::string_view bytes) override {
    if (ended_ || notLog_) return;
    framer_.feed(bytes, *this);
  }

  LogRead end() override {
    if (ended_) return {};
    if (!notLog_) framer_.end(*this);
    if (!notLog_ && recognised_ == 0 && lines_ > 0) declareNotLog();
    if (!notLog_) {
      if (open_) cutOff();
      closeRegion();
      settleLines(std::nullopt, 0);
    }
    ended_ = true;
    const std::lock_guard lock(reader_.mutex);
    if (ownReport_) {
      reader_.ownReports.push_back(source_);
      return {.ownReport = true};
    }
    if (notLog_) {
      reader_.notLogs.push_back(source_);
      return {.notLog = true};
    }
    if (newestRun_) reader_.newestRunIn[&source_] = *newestRun_;
    for (std::string& example : stampExamples_) {
      if (reader_.unreadableStamps.size() == kMaxUnknownExamples) break;
      reader_.unreadableStamps.push_back(std::move(example));
    }
    reader_.absorb(tills_);
    reader_.runs += runs_;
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
      reader_.interleaved.push_back({source_, std::move(interleavedHosts_)});
    }
    return {.runs = runs_};
  }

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

  // One line from the framer: read, and go on while the file may be a log.
  bool line(std::string_view text) override {
    readLine(text);
    return !notLog_;
  }

  void readLine(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (lines_ == 0 && recognised_ == 0 && unknown_ == 0 && isOwnReport(text)) {
      ownReport_ = true;
      declareNotLog();
      return;
    }
    ++lines_;
    MatchedLine matched = matchLine(text);
    if (!matched.entry || (matched.headline && !matched.known)) {
      // A torn line may hold the start of the next entry.
      if (const std::size_t at = nextEntry(text); at != 0) {
        --lines_;
        readLine(text.substr(at));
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
        readLine(text.substr(at));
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
      if (open.host == host ||
          seconds - open.startSeconds > kLongestRunSeconds) {
        cutOff();
      } else {
        // Another till's run while this one is open: the file is shared
        // and its entries interleave.
        addToRegion(open.host, open.start, open.startSeconds,
                    open.startReadable, open.line(0), openIndex_);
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

  void completed(std::string_view text) {
    if (inRegion()) {
      if (--regionOpen_ == 0) closeRegion();
      return;
    }
    if (!open_) return;
    run_.complete(text);
    open_ = false;
    keep(openIndex_);
  }

  void cutOff() {
    run_.cutOff();
    open_ = false;
    keep(openIndex_);
  }

  // Files the run just ended, numbered `index` in this log, under its till.
  void keep(std::uint64_t index) {
    RunData& run = run_.data();
    ++runs_;
    auto at = tills_.find(std::string_view(run.host));
    if (at == tills_.end()) at = tills_.emplace(run.host, TillData{}).first;
    TillData& till = at->second;
    if (!run.startReadable) {
      std::string key = run.start;
      key += '#';
      key += std::to_string(unreadableSeen_[run.host + '\n' + run.start]++);
      if (!till.noteUnreadable(std::move(key))) return;
      if (stampExamples_.size() < kMaxUnknownExamples) {
        stampExamples_.push_back(source_ + ": " + oneLine(run.start) + " (" +
                                 run.host + ")");
      }
      return;
    }
    if (run.startSeconds > reader_.latestStartSeconds) {
      till.noteAhead(run);
      return;
    }
    newestRun_ =
        std::max(newestRun_.value_or(run.startSeconds), run.startSeconds);
    if (till.addRun(run, RunOrder{run.startSeconds, &source_, index})) {
      linesOwner_ = &till;
    }
  }

  // Starts reading a run in the builder, whose lines may still be those of
  // its till's newest run: they are copied to the till first, unless this
  // run is a newer one of the same till.
  void beginRun(std::string_view host, std::string_view stamp,
                std::int64_t seconds, bool readable, std::string_view line) {
    settleLines(host, seconds);
    run_.begin(host, stamp, seconds, line);
    run_.data().startReadable = readable;
  }

  // Copies the builder's lines to the till whose newest run they are, or
  // forgets them when the run about to begin (of `nextHost`, at
  // `nextSeconds`) is sure to replace it: its place in this log is later.
  void settleLines(std::optional<std::string_view> nextHost,
                   std::int64_t nextSeconds) {
    if (linesOwner_ == nullptr) return;
    TillData& owner = *linesOwner_;
    linesOwner_ = nullptr;
    if (nextHost && *nextHost == owner.last.host &&
        nextSeconds >= owner.order.startSeconds) {
      return;
    }
    const RunData& run = run_.data();
    owner.last.lineBytes = run.lineBytes;
    owner.last.lineEnds = run.lineEnds;
    owner.last.lineGaps = run.lineGaps;
  }

  bool inRegion() const { return !region_.empty(); }

  void addToRegion(std::string_view host, std::string_view stamp,
                   std::int64_t seconds, bool readable, std::string_view text,
                   std::uint64_t index) {
    region_.push_back({std::string(host), std::string(stamp), seconds, readable,
                       std::string(text.substr(0, kMaxLineBytes)), index});
    regionLatest_ = std::max(regionLatest_, seconds);
  }

  // Hands the region's runs to the reader, each as its start alone.
  void closeRegion() {
    for (RegionRun& started : region_) {
      beginRun(started.host, started.start, started.startSeconds,
               started.readable, started.line);
      run_.markInterleaved();
      interleavedHosts_.push_back(std::move(started.host));
      keep(started.index);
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

  static bool isOwnReport(std::string_view first) {
    // A byte order mark may precede it.
    if (first.starts_with("\xEF\xBB\xBF")) first.remove_prefix(3);
    return std::ranges::any_of(kOwnReportHeads, [&](std::string_view head) {
      return first.starts_with(head);
    });
  }

  void noteUnknown(std::string_view text) {
    ++unknown_;
    if (examples_.size() < kMaxUnknownExamples) {
      examples_.push_back(source_ + ": " + oneLine(text));
    }
    if (recognised_ == 0 && lines_ >= kLinesToFindALog) declareNotLog();
  }

  // Forgets what was read: the file is something else than a run log.
  void declareNotLog() {
    notLog_ = true;
    unknown_ = 0;
    lines_ = 0;
    examples_.clear();
  }

  Impl& reader_;
  const std::string& source_;
  // The tills of this log, handed to the reader at its end.
  TillTable tills_;
  // The till whose newest run's lines are still the builder's.
  TillData* linesOwner_ = nullptr;
  std::uint64_t runs_ = 0;
  LineFramer framer_{kMatchedLineBytes};
  bool ended_ = false;
  bool notLog_ = false;
  bool ownReport_ = false;
  // The start of the last run read, and of the newest placed in time.
  std::int64_t lastSeconds_ = 0;
  std::optional<std::int64_t> newestRun_;
  std::vector<std::string> stampExamples_;
  // Runs of each till with each unreadable start read so far.
  std::map<std::string, std::uint64_t> unreadableSeen_;
  std::uint64_t lines_ = 0;
  std::uint64_t recognised_ = 0;
  std::uint64_t unknown_ = 0;
  std::vector<std::string> examples_;

  // Taken from the reader's idle builders, whose buffers have grown on
  // earlier logs, and given back at the end.
  std::unique_ptr<RunBuilder> builder_;
  RunBuilder& run_;
  bool open_ = false;
  std::uint64_t openIndex_ = 0;
  std::uint64_t nextIndex_ = 1;

  std::vector<RegionRun> region_;
  std::size_t regionOpen_ = 0;
  std::int64_t regionLatest_ = 0;
  std::vector<std::string> interleavedHosts_;
};

FleetReader::FleetReader(std::int64_t latestStartSeconds)
    : impl_(std::make_unique<Impl>(latestStartSeconds)) {}

FleetReader::~FleetReader() = default;

std::unique_ptr<FleetReader::LogStream> FleetReader::openLog(
    std::string source) {
  if (!isValidUtf8(source)) source = toValidUtf8(source);
  const std::lock_guard lock(impl_->mutex);
  std::unique_ptr<RunBuilder> builder;
  if (impl_->idleBuilders.empty()) {
    builder = std::make_unique<RunBuilder>();
  } else {
    builder = std::move(impl_->idleBuilders.back());
    impl_->idleBuilders.pop_back();
  }
  return std::make_unique<Impl::Stream>(
      *impl_, impl_->sources.emplace_back(std::move(source)),
      std::move(builder));
}

void FleetReader::addUnreadable(std::string what) {
  const std::lock_guard lock(impl_->mutex);
  impl_->unreadable.push_back(std::move(what));
}

void FleetReader::addNotice(std::string what) {
  const std::lock_guard lock(impl_->mutex);
  impl_->notices.push_back(std::move(what));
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
  fleet.unknownExamples = std::move(impl_->unknownExamples);
  fleet.interleaved = std::move(impl_->interleaved);
  std::ranges::sort(fleet.interleaved, {}, &InterleavedSource::source);
  fleet.unreadable = std::move(impl_->unreadable);
  fleet.notLogs = std::move(impl_->notLogs);
  std::ranges::sort(fleet.notLogs);
  fleet.ownReports = std::move(impl_->ownReports);
  std::ranges::sort(fleet.ownReports);
  fleet.unreadableStamps = std::move(impl_->unreadableStamps);
  fleet.notices = std::move(impl_->notices);
  // A file named twice gives the same examples twice.
  std::ranges::sort(fleet.unreadableStamps);
  const auto repeated = std::ranges::unique(fleet.unreadableStamps);
  fleet.unreadableStamps.erase(repeated.begin(), repeated.end());
  // Of the files that hold a till's last run, the one with the newest run
  // is named (a backup copy beside a log stops earlier); among equals the
  // first by name.
  const auto newestFile = [&](const TillData& data) {
    const std::string* best = data.order.source;
    const auto newest = [&](const std::string* source) {
      const auto at = impl_->newestRunIn.find(source);
      return at == impl_->newestRunIn.end() ? data.order.startSeconds
                                            : at->second;
    };
    for (const std::string* other : data.lastAlsoIn) {
      const std::int64_t a = newest(other);
      const std::int64_t b = newest(best);
      if (a > b || (a == b && *other < *best)) best = other;
    }
    return best;
  };
  TillTable tills = std::move(impl_->tills);
  impl_->tills.clear();
  // Each till read is let go as soon as it is in the fleet, so that the
  // fleet grows into the memory the reading used.
  while (!tills.empty()) {
    auto node = tills.extract(tills.begin());
    TillData& data = node.mapped();
    Till till;
    till.host = std::move(node.key());
    data.compact();
    fleet.duplicateRuns += data.duplicates;
    till.clockAheadRuns = data.aheadRuns;
    till.clockAheadLatest = data.aheadLatest;
    till.unreadableStampRuns = data.unreadableStamps;
    const RunData& run = data.last;
    if (data.order.source == nullptr) {
      // Every run of this till lies ahead of the reference time or cannot
      // be placed in time: none is its last.
      till.status = TillStatus::stale;
      till.reason =
          data.aheadRuns > 0
              ? "clock ahead: every run starts after the reference time, "
                "the latest at " +
                    oneLine(data.aheadLatest)
              : std::string("no run with a readable start time");
      fleet.tills.emplace(till.host, std::move(till));
      continue;
    }
    till.source = *newestFile(data);
    auto [status, reason] = statusOf(run, till.source, nowSeconds, staleAfter);
    till.status = status;
    till.reason = oneLine(reason);
    till.last = recordOf(run);
    till.interleaved = run.interleaved;
    till.lines.reserve(run.lineEnds.size());
    for (std::size_t i = 0; i < run.lineEnds.size(); ++i) {
      till.lines.push_back(oneLine(run.line(i)));
    }
    till.lineGaps = run.lineGaps;
    till.integrations.reserve(data.integrations.size());
    for (auto& [name, integration] : data.integrations) {
      IntegrationState& state = integration.state;
      for (std::string* text :
           {&state.name, &state.version, &state.from, &state.to, &state.step,
            &state.reason, &state.logsKept}) {
        makeOneLine(*text);
      }
      till.integrations.push_back(std::move(state));
    }
    // Sorted by compact().
    till.earlier = std::move(data.earlier);
    std::string key = till.host;
    fleet.tills.emplace(std::move(key), std::move(till));
  }
  fleet.runs -= std::min(fleet.runs, fleet.duplicateRuns);
  return fleet;
}

}  // namespace vorlo::report
