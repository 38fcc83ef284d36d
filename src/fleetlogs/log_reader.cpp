#include "fleetlogs/log_reader.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory_resource>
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
#include "fleetlogs/line_framer.h"
#include "fleetlogs/line_matcher.h"
#include "fleetlogs/run_builder.h"
#include "fleetlogs/run_follower.h"
#include "fleetlogs/till_history.h"
#include "platform/pages.h"

namespace vorlo::fleetlogs {
namespace {

// A line is matched on at most this many bytes; the rest of a longer line is
// skipped, so a huge line costs no memory.
constexpr std::size_t kMatchedLineBytes = std::size_t{64} * 1024;
// A file none of whose first lines is an entry of the updater is no run log.
constexpr std::size_t kLinesToFindALog = 100;
constexpr std::size_t kMaxUnknownExamples = 20;
// The first line of this report's own outputs: the JSON document, the CSV
// table and the page.
constexpr std::string_view kOwnReportHeads[] = {
    R"({"generatedAt":)", "host,lastRun,status,", "<!DOCTYPE html>"};

// Tills by host name, the name held in the till's own record; looked up
// once per run with the run's own name.
struct HostHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view host) const {
    return std::hash<std::string_view>{}(host);
  }
};
using TillTable = std::pmr::unordered_map<std::string_view, TillHistory,
                                          HostHash, std::equal_to<>>;

}  // namespace

struct FleetReader::Impl {
  class Stream;

  // Moves the tills of one log into the fleet's.
  void absorb(TillTable& read) {
    while (!read.empty()) {
      auto node = read.extract(read.begin());
      auto at = tills.find(std::string_view(node.key()));
      if (at == tills.end()) {
        tills.insert(std::move(node));
      } else {
        at->second.absorb(node.mapped(), *texts);
      }
    }
    read.clear();
  }

  Impl(std::int64_t latest, bool lines)
      : latestStartSeconds(latest), keepLines(lines) {}

  // Lets go of the reading's bookkeeping as a whole, once no stream is open
  // (their tables are held in it too): the output then grows into blocks of
  // memory of its own instead of the holes between the fleet's records.
  void releaseBookkeeping() {
    newestRunIn = NewestRuns(&bookkeeping);
    tills = TillTable(&bookkeeping);
    if (openStreams == 0) bookkeeping.release();
  }

  const std::int64_t latestStartSeconds;
  const bool keepLines;
  // The texts of the tills' integrations, handed to the fleet.
  std::shared_ptr<TextPool> texts = std::make_shared<TextPool>();
  std::mutex mutex;
  // What only the reading needs (the tables of tills being read, where each
  // integration's parts come from, the newest run of each log), apart from
  // the fleet's records so that it goes as a whole when the reading ends,
  // back to the system.
  platform::PageResource pages;
  std::pmr::synchronized_pool_resource bookkeeping{&pages};
  std::size_t openStreams = 0;  // made and not yet destroyed
  // For each log, by where the pool holds its name (each log's own; logs
  // named "" share one), the start of its newest run placed in time (of the
  // newest of those that share a key).
  using NewestRuns = std::pmr::unordered_map<const char*, std::int64_t>;
  NewestRuns newestRunIn{&bookkeeping};
  std::vector<std::string> ownReports;
  std::vector<std::string> unreadableStamps;
  std::vector<std::string> notices;
  TillTable tills{&bookkeeping};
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
                                        private LineSink,
                                        private RunFollower::Sink {
 public:
  Stream(Impl& reader, PooledText source, std::unique_ptr<RunBuilder> builder)
      : reader_(reader),
        source_(source),
        tills_(&reader.bookkeeping),
        builder_(std::move(builder)),
        follower_(*builder_, *this) {
    const std::lock_guard lock(reader_.mutex);
    ++reader_.openStreams;
  }

  ~Stream() override {
    // What its table holds goes back before the reader may release it.
    tills_ = TillTable(&reader_.bookkeeping);
    const std::lock_guard lock(reader_.mutex);
    reader_.idleBuilders.push_back(std::move(builder_));
    --reader_.openStreams;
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
    if (!notLog_) follower_.end();
    ended_ = true;
    const std::lock_guard lock(reader_.mutex);
    if (ownReport_) {
      reader_.ownReports.emplace_back(source_);
      return {.ownReport = true};
    }
    if (notLog_) {
      reader_.notLogs.emplace_back(source_);
      return {.notLog = true};
    }
    if (newestRun_) {
      const auto [at, added] =
          reader_.newestRunIn.emplace(source_.data(), *newestRun_);
      if (!added) at->second = std::max(at->second, *newestRun_);
    }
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
    if (std::vector<std::string>& hosts = follower_.interleavedHosts();
        !hosts.empty()) {
      std::ranges::sort(hosts);
      const auto [first, last] = std::ranges::unique(hosts);
      hosts.erase(first, last);
      reader_.interleaved.push_back({std::string(source_), std::move(hosts)});
    }
    return {.runs = runs_};
  }

 private:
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
    if (!follower_.entry(text, matched)) noteUnknown(text);
  }

  // Files the run just ended, numbered `index` in this log, under its till.
  void finished(RunData& run, std::uint64_t index) override {
    ++runs_;
    auto at = tills_.find(std::string_view(run.host));
    if (at == tills_.end()) {
      TillHistory made(&reader_.bookkeeping);
      made.till().host = run.host;
      const std::string_view host = made.till().host;
      at = tills_.emplace(host, std::move(made)).first;
    }
    TillHistory& till = at->second;
    if (!run.startReadable) {
      std::string key = run.start;
      key += '#';
      key += std::to_string(unreadableSeen_[run.host + '\n' + run.start]++);
      if (!till.noteUnreadable(std::move(key))) return;
      if (stampExamples_.size() < kMaxUnknownExamples) {
        stampExamples_.push_back(std::string(source_) + ": " +
                                 oneLine(run.start) + " (" + run.host + ")");
      }
      return;
    }
    if (run.startSeconds > reader_.latestStartSeconds) {
      till.noteAhead(run);
      return;
    }
    newestRun_ =
        std::max(newestRun_.value_or(run.startSeconds), run.startSeconds);
    if (till.addRun(run,
                    RunOrder{run.startSeconds, source_,
                             static_cast<std::uint32_t>(index)},
                    *reader_.texts)) {
      linesOwner_ = &*at;
    }
  }

  // The builder's lines may still be those of a till's newest run: they
  // are copied to the till, or forgotten when the run about to begin (of
  // `nextHost`, at `nextSeconds`) is sure to replace it: its place in this
  // log is later.
  void beginning(std::optional<std::string_view> nextHost,
                 std::int64_t nextSeconds) override {
    if (linesOwner_ == nullptr) return;
    const std::string_view host = linesOwner_->first;
    TillHistory& owner = linesOwner_->second;
    linesOwner_ = nullptr;
    if (!reader_.keepLines || (nextHost && *nextHost == host &&
                               nextSeconds >= owner.order.startSeconds)) {
      return;
    }
    const RunData& run = builder_->data();
    owner.till().lines = RunLines(run.lineBytes, run.lineEnds, *reader_.texts);
    owner.till().lineGaps = run.lineGaps;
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
      examples_.push_back(std::string(source_) + ": " + oneLine(text));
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
  // The log's name, held in the fleet's pool.
  const PooledText source_;
  // The tills of this log, handed to the reader at its end.
  TillTable tills_;
  // The till whose newest run's lines are still the builder's.
  TillTable::value_type* linesOwner_ = nullptr;
  std::uint64_t runs_ = 0;
  LineFramer framer_{kMatchedLineBytes};
  bool ended_ = false;
  bool notLog_ = false;
  bool ownReport_ = false;
  // The start of the newest run placed in time.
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
  RunFollower follower_;
};

FleetReader::FleetReader(std::int64_t latestStartSeconds, bool keepLines)
    : impl_(std::make_unique<Impl>(latestStartSeconds, keepLines)) {}

FleetReader::~FleetReader() = default;

std::unique_ptr<FleetReader::LogStream> FleetReader::openLog(
    std::string source) {
  if (!isValidUtf8(source)) source = toValidUtf8(source);
  const PooledText name = impl_->texts->name(source);
  std::unique_ptr<RunBuilder> builder;
  {
    const std::lock_guard lock(impl_->mutex);
    if (!impl_->idleBuilders.empty()) {
      builder = std::move(impl_->idleBuilders.back());
      impl_->idleBuilders.pop_back();
    }
  }
  if (!builder) builder = std::make_unique<RunBuilder>();
  return std::make_unique<Impl::Stream>(*impl_, name, std::move(builder));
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

// The lines of a run as the report shows them, each one line of valid
// UTF-8: as they are when they are (as nearly always).
void keepAsOneLines(RunLines& lines, TextPool& texts) {
  if (std::ranges::all_of(lines, isOneLine)) return;
  RunLines mended;
  mended.reserve(lines.size(), lines.bytes());
  for (const std::string_view line : lines) {
    mended.push_back(oneLine(line), texts);
  }
  lines = std::move(mended);
}

std::string hoursText(std::chrono::seconds limit) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(limit);
  if (hours == limit) return std::to_string(hours.count()) + " h";
  return std::to_string(limit.count()) + " s";
}

// The status of a till whose newest run is `data`'s, and why.
std::pair<TillStatus, std::string> statusOf(const TillHistory& data,
                                            std::string_view source,
                                            std::int64_t nowSeconds,
                                            std::chrono::seconds staleAfter) {
  const LastRun& run = data.last;
  const RunRecord& record = data.till().last;
  if (record.startSeconds() < nowSeconds - staleAfter.count()) {
    return {TillStatus::stale, "no run within " + hoursText(staleAfter) +
                                   "; the last one started " +
                                   std::string(record.start.unpacked().view())};
  }
  if (run.interleaved) {
    return {TillStatus::incomplete,
            "its runs interleave with other tills' runs in " +
                std::string(source) +
                ", so only their starts can be told apart: give this till "
                "its own log file (-logFileName)"};
  }
  if (!run.completed) {
    std::string reason = "no completion entry: the run was cut off";
    if (!run.lastStep.empty()) {
      reason += " during ";
      reason += run.lastStep.view();
    }
    return {TillStatus::incomplete, reason};
  }
  if (run.failed) return {TillStatus::failed, data.till().reason};
  return {TillStatus::ok, ""};
}

}  // namespace

Fleet FleetReader::finish(std::int64_t nowSeconds,
                          std::chrono::seconds staleAfter) {
  const std::lock_guard lock(impl_->mutex);
  Fleet fleet;
  fleet.texts = impl_->texts;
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
  const auto newestFile = [&](const TillHistory& data) {
    PooledText best = data.order.source;
    const auto newest = [&](PooledText source) {
      const auto at = impl_->newestRunIn.find(source.data());
      return at == impl_->newestRunIn.end() ? data.order.startSeconds
                                            : at->second;
    };
    for (const PooledText other : data.lastAlsoIn()) {
      const std::int64_t a = newest(other);
      const std::int64_t b = newest(best);
      if (a > b || (a == b && other.view() < best.view())) best = other;
    }
    return best;
  };
  TillTable table = std::move(impl_->tills);
  impl_->tills.clear();
  // The tills are taken in the order of their names, so that each goes in
  // at the end of the fleet's map instead of being looked for in it.
  std::vector<TillTable::node_type> tills;
  tills.reserve(table.size());
  while (!table.empty()) tills.push_back(table.extract(table.begin()));
  std::ranges::sort(tills, {}, [](const TillTable::node_type& node) {
    return std::string_view(node.key());
  });
  // Each till read is let go as soon as it is in the fleet, so that the
  // fleet grows into the memory the reading used.
  for (TillTable::node_type& read : tills) {
    TillTable::node_type node = std::move(read);
    TillHistory& data = node.mapped();
    data.compact();
    Till& till = data.till();
    fleet.duplicateRuns += data.duplicates;
    if (!data.order.placed()) {
      // Every run of this till lies ahead of the reference time or cannot
      // be placed in time: none is its last.
      till.status = TillStatus::stale;
      till.reason =
          till.clockAheadRuns > 0
              ? "clock ahead: every run starts after the reference time, "
                "the latest at " +
                    oneLine(till.clockAheadLatest.unpacked())
              : std::string("no run with a readable start time");
    } else {
      till.source = newestFile(data);
      auto [status, reason] =
          statusOf(data, till.source, nowSeconds, staleAfter);
      till.status = status;
      till.reason = oneLine(reason);
      const bool completed = data.last.completed && !data.last.interleaved;
      till.last.setEnding(completed, completed && data.last.failed);
      till.interleaved = data.last.interleaved;
      keepAsOneLines(till.lines, *fleet.texts);
      for (IntegrationState& state : till.integrations) {
        for (PooledText* text :
             {&state.name, &state.version, &state.from, &state.to, &state.step,
              &state.reason, &state.logsKept}) {
          if (!isOneLine(*text)) *text = fleet.texts->intern(oneLine(*text));
        }
      }
    }
    data.node.key() = till.host;
    fleet.tills.insert(fleet.tills.end(), std::move(data.node));
  }
  fleet.runs -= std::min(fleet.runs, fleet.duplicateRuns);
  // The emptied table still holds its buckets.
  table = TillTable(&impl_->bookkeeping);
  impl_->releaseBookkeeping();
  return fleet;
}

}  // namespace vorlo::fleetlogs
