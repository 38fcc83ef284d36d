// The fleet as the run logs show it: for each till its last run, the state of
// each integration the run touched, and short records of its earlier runs.
//
// The log reader (`log_reader.h`) fills a `Fleet` from any number of logs; the
// summary, the JSON and CSV writers and the page read it. Memory is bounded by
// the number of tills, not by the bytes read: a till keeps the details of its
// last run only, earlier runs as a few bytes each (`EarlierRuns`).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timestamp.h"
#include "fleetlogs/earlier_runs.h"
#include "fleetlogs/text_pool.h"

namespace vorlo::fleetlogs {

// A till's status, most urgent first. `stale` wins over the last run's own
// status when that run is older than the stale limit.
enum class TillStatus : std::uint8_t { failed, incomplete, stale, ok };
// "failed", "incomplete", "stale", "ok".
std::string_view statusName(TillStatus status);

// A run's time stamp exactly as in the log ("2026-12-14T02:00:00+01:00"),
// held in place: a fleet holds hundreds of thousands of them.
class Stamp {
 public:
  // The longest time stamp of a log entry: seconds and a +hh:mm offset.
  static constexpr std::size_t kMaxBytes = kLongestTimestamp;

  Stamp() = default;
  // `text` cut at kMaxBytes.
  Stamp(std::string_view text) { assign(text); }  // NOLINT: a stamp is text
  Stamp& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  std::string_view view() const { return {bytes_.data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: as above
  bool empty() const { return size_ == 0; }
  friend bool operator==(const Stamp& a, std::string_view b) {
    return a.view() == b;
  }

 private:
  void assign(std::string_view text) {
    size_ = static_cast<std::uint8_t>(std::min(text.size(), kMaxBytes));
    std::copy_n(text.data(), size_, bytes_.data());
  }
  std::array<char, kMaxBytes> bytes_{};
  std::uint8_t size_ = 0;
};

// The last outcome of one integration on one till.
enum class Outcome : std::uint8_t {
  unknown,
  current,
  updated,
  failed,
  correctionFailed
};
// "", "current", "updated", "failed", "correction failed".
std::string_view outcomeName(Outcome outcome);

// A time stamp that names a real instant, of the forms a log entry's has
// ("2026-12-14T02:00:00+01:00", a fraction of up to kLongestFraction digits,
// "Z" or a numeric offset, "t" and "z" in lower case too), held as its
// fields in 12 bytes: a fleet holds one per run. Its text is given back
// exactly, and its instant is reckoned from the fields. Any other text is
// held as an empty stamp.
class PackedStamp {
 public:
  PackedStamp() = default;
  PackedStamp(std::string_view text) { assign(text); }  // NOLINT: as Stamp
  PackedStamp& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  Stamp unpacked() const;
  bool empty() const { return words_[0] == 0; }
  // The instant in Unix seconds; 0 for an empty stamp.
  std::int64_t seconds() const;
  // The time of day and date it names in its own offset, as seconds from
  // 1970-01-01T00:00:00 of that offset; 0 for an empty stamp.
  std::int64_t localSeconds() const;
  // The stamp `seconds` later (earlier when negative) in the same offset and
  // form, its fraction and marks kept; empty for an empty stamp or outside
  // the years of four digits. A leap second ("23:59:60") is not given back
  // by shifting by 0: it reads as the next minute.
  PackedStamp shifted(std::int64_t seconds) const;
  // The same text, whatever the marks.
  friend bool operator==(const PackedStamp& a, const PackedStamp& b) {
    return a.words_[0] == b.words_[0] && a.words_[1] == b.words_[1] &&
           (a.words_[2] & ~kMarks) == (b.words_[2] & ~kMarks);
  }
  // Two marks its holder may keep in the bits the fields leave free (a
  // fraction of nine digits needs 30 of the third word's 32): they change
  // neither its text, nor its instant, nor what it equals.
  bool marked(unsigned which) const {
    return (words_[2] & markBit(which)) != 0;
  }
  void mark(unsigned which, bool on) {
    words_[2] = on ? words_[2] | markBit(which) : words_[2] & ~markBit(which);
  }
  friend bool operator==(const PackedStamp& a, std::string_view b) {
    return a.unpacked() == b;
  }

 private:
  static constexpr std::uint32_t kMarks = 0xC0000000U;
  static constexpr std::uint32_t markBit(unsigned which) {
    return std::uint32_t{1} << (30 + (which & 1U));
  }
  void assign(std::string_view text);
  // The date, time and offset fields in the first two words, the fraction
  // (and the marks) in the third; all zero when empty.
  std::array<std::uint32_t, 3> words_{};
};

// The short record of a run, enough for the per-night chart and a till's
// history: its start exactly as in the log, and how the run ended, kept as
// marks on its start, in 12 bytes. A till holds its earlier runs in fewer
// bytes still (`EarlierRuns`).
struct RunRecord {
  RunRecord() = default;
  RunRecord(PackedStamp begun, bool completedRun, bool failedRun)
      : start(begun) {
    setEnding(completedRun, failedRun);
  }
  PackedStamp start;
  bool completed() const { return start.marked(kCompleted); }  // seen
  bool failed() const { return start.marked(kFailed); }  // with any failure
  std::int64_t startSeconds() const { return start.seconds(); }
  void setEnding(bool completedRun, bool failedRun) {
    start.mark(kCompleted, completedRun);
    start.mark(kFailed, failedRun);
  }

 private:
  static constexpr unsigned kCompleted = 0;
  static constexpr unsigned kFailed = 1;
};
static_assert(sizeof(RunRecord) == 12);

// One integration as the last run that named it left it. Its texts are
// held in the fleet's pool of texts (Fleet::texts): they repeat from till
// to till.
struct IntegrationState {
  PooledText name;
  // The version last seen installed. Empty when unknown, or when nothing is
  // installed any more (`uninstalled`).
  PooledText version;
  PooledText from;  // updated or failed replacement: the version before
  PooledText to;    // updated or failed replacement: the one asked for
  // failed: the action or phase that failed ("download")
  PooledText step;
  PooledText reason;    // failed: the error text, one line
  PooledText logsKept;  // failed: where the integration's logs were kept
  Outcome outcome = Outcome::unknown;
  // A failure after "remove" succeeded: the till has no version of this
  // integration installed. The most urgent state of all. It goes with the
  // version: a later run that does not check the integration leaves it so.
  bool uninstalled = false;
  // The start of the run that last checked the integration, whose outcome,
  // step and reason these are: the till's last run, or an earlier one when
  // the last did not get to it.
  PackedStamp seenIn;
};
// A fleet holds one per till and integration.
static_assert(sizeof(IntegrationState) <= 44);

// Lines of a run left out of what is kept of it.
struct LineGap {
  std::uint32_t before = 0;  // the index of the kept line they preceded
  std::uint32_t lines = 0;
  friend bool operator==(const LineGap&, const LineGap&) = default;
};

// Where lines of a run were left out, in order. Few runs are long enough to
// have any: the gaps are held apart, and a till without them holds a
// pointer.
class LineGaps {
 public:
  LineGaps() = default;
  LineGaps(std::initializer_list<LineGap> gaps) {
    assign(std::span<const LineGap>(gaps.begin(), gaps.size()));
  }
  LineGaps(const LineGaps& other) { assign(other); }
  LineGaps& operator=(const LineGaps& other) {
    if (this != &other) assign(other);
    return *this;
  }
  LineGaps(LineGaps&&) noexcept = default;
  LineGaps& operator=(LineGaps&&) noexcept = default;
  ~LineGaps() = default;
  LineGaps& operator=(std::span<const LineGap> gaps) {
    assign(gaps);
    return *this;
  }

  void push_back(LineGap gap) {
    if (!gaps_) gaps_ = std::make_unique<std::vector<LineGap>>();
    gaps_->push_back(gap);
  }
  void clear() { gaps_.reset(); }
  bool empty() const { return !gaps_; }
  std::size_t size() const { return gaps_ ? gaps_->size() : 0; }
  const LineGap* begin() const { return gaps_ ? gaps_->data() : nullptr; }
  const LineGap* end() const { return begin() + size(); }
  friend bool operator==(const LineGaps& a, const LineGaps& b) {
    return std::ranges::equal(a, b);
  }
  friend bool operator==(const LineGaps& a, std::span<const LineGap> b) {
    return std::ranges::equal(a, b);
  }

 private:
  void assign(std::span<const LineGap> gaps) {
    if (gaps.empty()) {
      gaps_.reset();
    } else {
      gaps_ = std::make_unique<std::vector<LineGap>>(gaps.begin(), gaps.end());
    }
  }
  void assign(const LineGaps& other) {
    assign(std::span<const LineGap>(other.begin(), other.size()));
  }
  std::unique_ptr<std::vector<LineGap>> gaps_;
};

// The lines kept of a run: a fleet holds a run's lines per till, and most
// lines are those of other tills' runs but for the time stamp that begins
// them. So each line is held in 8 bytes: the number of its first bytes it
// shares with the run's first line (its time stamp, mostly), and the rest
// as a pooled text, held once for all tills (the first line, which names
// its till, is held as it is). A line is given back whole.
class RunLines {
 public:
  RunLines() = default;
  // Lines made by hand: their texts held in the process's own pool.
  RunLines(std::initializer_list<std::string_view> lines) {
    for (const std::string_view line : lines) push_back(line);
  }
  // The lines of `bytes` that `ends` marks (`ends[i]` is where line i
  // ends), their texts held in `texts`, which must outlive them.
  RunLines(std::string_view bytes, std::span<const std::uint32_t> ends,
           TextPool& texts) {
    lines_.reserve(ends.size());
    std::uint32_t from = 0;
    for (const std::uint32_t end : ends) {
      push_back(bytes.substr(from, end - from), texts);
      from = end;
    }
  }

  void push_back(std::string_view line, TextPool& texts) {
    // The first line is held whole, and is the front the others share.
    const std::size_t shared =
        lines_.empty()
            ? 0
            : static_cast<std::size_t>(
                  std::ranges::mismatch(line, front()).in1 - line.begin());
    const PooledText rest =
        lines_.empty() ? texts.name(line) : texts.intern(line.substr(shared));
    lines_.push_back({rest, static_cast<std::uint16_t>(shared)});
  }
  void push_back(std::string_view line) { push_back(line, TextPool::own()); }
  void reserve(std::size_t lines, std::size_t /*bytes*/) {
    lines_.reserve(lines);
  }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::string operator[](std::size_t i) const {
    std::string line;
    lineInto(i, line);
    return line;
  }
  std::string back() const { return (*this)[size() - 1]; }
  // The bytes of all lines.
  std::size_t bytes() const {
    std::size_t bytes = 0;
    for (const Line& line : lines_) bytes += line.shared + line.rest.size();
    return bytes;
  }
  friend bool operator==(const RunLines& a, const RunLines& b) {
    return std::ranges::equal(a, b);
  }

  // Gives each line as a view valid until the iterator moves on.
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const RunLines* lines, std::size_t at) : lines_(lines), at_(at) {}
    std::string_view operator*() const {
      lines_->lineInto(at_, line_);
      return line_;
    }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.lines_ == b.lines_ && a.at_ == b.at_;
    }

   private:
    const RunLines* lines_ = nullptr;
    std::size_t at_ = 0;
    mutable std::string line_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  // The first bytes of the first line that the others may share: its time
  // stamp and a little more.
  static constexpr std::size_t kFrontBytes = 40;
  std::string_view front() const {
    const std::string_view first = lines_.front().rest.view();
    return first.substr(0, std::min(first.size(), kFrontBytes));
  }
  struct Line {
    PooledText rest;
    std::uint16_t shared = 0;  // bytes of the front that come before the rest
  };
  static_assert(sizeof(Line) == 8);
  void lineInto(std::size_t i, std::string& line) const {
    const Line& held = lines_[i];
    line.assign(front().substr(0, held.shared));
    line.append(held.rest.view());
  }
  std::vector<Line> lines_;
};

// One till.
struct Till {
  std::string host;
  // The first failure of the last run (or why it is incomplete or stale), one
  // line; empty for `ok`.
  std::string reason;
  RunRecord last;
  std::vector<IntegrationState> integrations;  // sorted by name
  // The last run's log lines as written (without line ends), at most
  // `kMaxRunLines`, each cut at `kMaxLineBytes`.
  RunLines lines;
  // Where lines of a long run were left out: before which kept line, and
  // how many.
  LineGaps lineGaps;
  EarlierRuns earlier;  // earlier runs, oldest first
  PooledText source;    // the location the last run was read from
  // Runs that start after the reference time plus the clock-skew allowance
  // (the till's clock runs ahead): never taken as the last run. Their
  // number and (below) the latest start among them.
  std::uint32_t clockAheadRuns = 0;
  // Runs whose start entry's time stamp names no real instant ("02-30",
  // "25:61:61", "+99:99"): not placed in time, so not counted as runs.
  std::uint32_t unreadableStampRuns = 0;
  PackedStamp clockAheadLatest;
  // The status, beside the stamp in the bytes its alignment leaves free.
  TillStatus status = TillStatus::ok;
  // The last run was read from a file where several tills' runs interleave,
  // so its details cannot be told apart: only its start is known.
  bool interleaved = false;
};
static_assert(sizeof(Till) <= 192);

// Lines kept of a run: its first kMaxRunLines, and after them the lines
// that tell how it ended (failures and the completion entry), at most
// kMaxEndingLines more.
inline constexpr std::size_t kMaxRunLines = 200;
inline constexpr std::size_t kMaxEndingLines = 40;
// Earlier runs kept per till: the newest ones, two months of nightly runs.
inline constexpr std::size_t kEarlierRunsKept = 62;
inline constexpr std::size_t kMaxLineBytes = 1024;

// A file that holds the interleaved runs of several tills.
struct InterleavedSource {
  std::string source;
  std::vector<std::string> hosts;  // sorted
};

// Everything read from the logs.
struct Fleet {
  // The texts the tills hold (their integrations' texts, their sources and
  // lines): a till's texts stay valid as long as this pool.
  std::shared_ptr<TextPool> texts = std::make_shared<TextPool>();
  std::map<std::string, Till> tills;  // by host name
  std::uint64_t runs = 0;             // runs seen in all logs
  std::uint64_t linesRead = 0;
  // Lines that no known form matches (an older or newer updater, not a log):
  // counted, and a few kept as examples.
  std::uint64_t unknownLines = 0;
  std::vector<std::string> unknownExamples;  // at most 20
  std::vector<InterleavedSource> interleaved;
  // Locations that could not be read, each with the reason.
  std::vector<std::string> unreadable;
  // Files read that hold no run log (none of their first lines is an entry
  // of the updater); their lines are not counted. Sorted.
  std::vector<std::string> notLogs;
  // Files that are this report's own page, JSON document or CSV table, not
  // read. Sorted.
  std::vector<std::string> ownReports;
  // Runs read more than once (the same till and start in two files, or
  // twice in one): each counted once.
  std::uint64_t duplicateRuns = 0;
  // Start entries whose time stamp names no real instant, each with its
  // file: at most 20 examples.
  std::vector<std::string> unreadableStamps;
  // What was read but deserves a word (subfolders skipped beside logs).
  std::vector<std::string> notices;
};

}  // namespace vorlo::fleetlogs
