// A till's history as its runs are read, in any order and from any number
// of files: its newest run placed in time in full, its earlier runs as short
// records, the state of each integration it named, and the runs that cannot
// be placed in time (ahead of the reference time, or an unreadable start),
// each run counted once however often it is read.
//
// The log reader keeps one per till while a file is read, and absorbs it
// into the fleet's when the file ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fleetlogs/fleet.h"
#include "fleetlogs/run_builder.h"
#include "fleetlogs/text_pool.h"

namespace vorlo::fleetlogs {

// Orders runs of one till: by start, then by file and place in the file, so
// the outcome does not depend on which file was read first. `source` is the
// file's name, held in the fleet's pool; a run placed in time always has one.
struct RunOrder {
  std::int64_t startSeconds = 0;
  PooledText source;
  std::uint32_t index = 0;
  bool placed() const { return source.held(); }
  bool operator<(const RunOrder& other) const;
};
static_assert(sizeof(RunOrder) == 16);

// Earlier runs, oldest first, and the same run once: of two copies of a run
// the one that completed is kept.
bool byStartThenCompleted(const RunRecord& a, const RunRecord& b);
bool sameStart(const RunRecord& a, const RunRecord& b);

// What the reading keeps of a till's newest run beside the fleet's record
// of the till (Till::last, Till::reason, Till::lines), which holds its
// start, first failure and lines: how it ended as read, and where a cut-off
// run stopped.
struct LastRun {
  bool completed = false;
  bool failed = false;
  bool interleaved = false;
  PooledText lastStep;  // where a cut-off run stopped, when known
};

RunRecord recordOf(const RunData& run);

// Where what a till's runs tell of one integration comes from: the run
// whose outcome, step and reason it holds (whose start is the state's
// `seenIn`, so only its file and place are held), and the run whose
// version. Held per till and integration while reading.
class IntegrationSources {
 public:
  // Not placed while no run named the integration.
  RunOrder stateFrom(const IntegrationState& state) const {
    return {state.seenIn.seconds(), stateSource_, stateIndex_};
  }
  void setStateFrom(const RunOrder& from) {
    stateSource_ = from.source;
    stateIndex_ = from.index;
  }
  RunOrder versionFrom;  // not placed while no run knew its version

 private:
  PooledText stateSource_;
  std::uint32_t stateIndex_ = 0;
};
static_assert(sizeof(IntegrationSources) == 24);

// What only some tills' runs call for, kept apart and made when first
// needed: the runs not placed in time, each once (those ahead by their
// start, those whose start is unreadable by its text and how many of the
// same text came before it in its file: a copy of the file has the same),
// and the other files that hold the same last run.
struct RareRuns {
  std::set<std::string, std::less<>> aheadStarts;
  std::int64_t aheadLatestSeconds = 0;
  std::set<std::string, std::less<>> unreadableKeys;
  std::vector<PooledText> lastAlsoIn;
};

// The fleet's record of one till, in the node of the fleet's map it goes
// into when the reading ends: made by the thread that reads the till's
// first run and filled as its runs are read, so that the fleet is never a
// second copy of the reading.
using TillNode = std::map<std::string, Till>::node_type;

// One till: its newest run in full, earlier runs as records. What the fleet
// shows of it is kept in its record (`till()`); the rest only while reading.
struct TillHistory {
  // What only the reading needs is held in `bookkeeping`.
  TillHistory();
  explicit TillHistory(std::pmr::memory_resource* bookkeeping);

  // The fleet's record of the till: its newest run's start, first failure
  // and lines, each integration the till's runs named (sorted by name), its
  // earlier runs and the runs not placed in time. Its host is set with its
  // first run, its status and source when the reading ends.
  Till& till() { return node.mapped(); }
  const Till& till() const { return node.mapped(); }

  TillNode node;
  RunOrder order;  // not placed while the till has no run placed in time
  LastRun last;
  // Beside each integration of the record, where its parts come from.
  std::pmr::vector<IntegrationSources> integrationSources;
  std::uint64_t duplicates = 0;
  std::unique_ptr<RareRuns> rare;  // made for the first such run

  // Other files that hold the same last run.
  std::span<const PooledText> lastAlsoIn() const;

  // Whether the run is new: a copy of one already counted is a duplicate.
  bool noteAhead(const RunData& run);
  bool noteUnreadable(std::string key);

  // Sorts the earlier runs, drops the copies of one run (and of the last)
  // and keeps the newest kEarlierRunsKept.
  void compact();
  void compactWhenFull();

  // The record of the last run as an earlier one.
  RunRecord lastAsEarlier() const;
  // Whether a run starting at `from` with `run`'s stamp is a copy of the
  // last one. A copy that completed where the last did not replaces it.
  bool isCopyOfLast(const RunData& run, const RunOrder& from) const;
  void addLastSource(PooledText source);

  // The texts of the integrations are put in `texts`, the fleet's pool.
  void addIntegrations(const RunData& run, const RunOrder& from,
                       TextPool& texts);
  // The index of the integration `name`, added when new.
  std::size_t integrationNamed(std::string_view name, TextPool& texts);

  // Takes a finished run of this till. Returns whether it is the newest so
  // far: the record then holds all of it but its lines, which stay with the
  // caller (most runs are followed by a newer one of the same till, and
  // their lines are never needed).
  bool addRun(const RunData& run, const RunOrder& from, TextPool& texts);

  // Takes everything `other` knows of the same till.
  void absorb(TillHistory& other, TextPool& texts);

 private:
  void takeLast(TillHistory& other);
  RareRuns& rareRuns();
  void takeLastAlsoIn(RareRuns& theirs);
};

}  // namespace vorlo::fleetlogs
