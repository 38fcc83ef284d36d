// The figures of the fleet, derived once from what the reader produced: the
// order of the tills, the counts per status, the failure groups, the spread
// of each integration's versions, the runs of each night and last night's
// coverage. The terminal summary, the JSON document, the CSV table and the
// page only format this model, so that they agree.
//
// The rules, stated once:
// - A till's status comes from its last run (the newest placed in time):
//   stale when it is older than the stale limit, else how that run ended.
// - A till's failures are those of its last run: each integration the last
//   run failed (or left uninstalled), else the run's own reason. A till is
//   counted in the failure groups when it failed, or when its last run left
//   an integration uninstalled (a run cut off between remove and install).
// - An integration's version is the one installed after the newest run that
//   knew it: a run that does not get to an integration leaves it as it was.
//   Its outcome, step and reason are those of the newest run that checked
//   it, which is named with them (`seenIn`).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleetlogs/fleet.h"

namespace vorlo::fleetreport {

// True when the integration's outcome comes from the till's last run.
bool checkedInLastRun(const fleetlogs::Till& till,
                      const fleetlogs::IntegrationState& state);
// True when an integration of the till has no version installed.
bool hasUninstalled(const fleetlogs::Till& till);

struct StatusCounts {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t stale = 0;
  // Of the stale: tills whose every run starts after the reference time (the
  // till's clock runs ahead), so none is their last.
  std::uint64_t staleClockAhead = 0;
  std::uint64_t uninstalled = 0;  // tills with an integration left uninstalled
  // Runs whose start names no real instant, each counted once.
  std::uint64_t unreadableStampRuns = 0;
};

// One integration across the fleet: the number of tills per version
// installed ("" for none or unknown), most tills first.
struct VersionSpread {
  std::string name;
  std::vector<std::pair<std::string, std::uint64_t>> versions;
};

// Tills whose last run failed the same way: the integration (empty for a
// failure outside any integration, such as the installer's), the step and
// the reason, and how many tills.
struct FailureGroup {
  std::string integration;
  std::string step;
  std::string reason;
  std::size_t tills = 0;
};

// The runs of one night ("2026-12-13": the night from the 13th to the 14th)
// by how they ended.
struct NightRuns {
  std::string night;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t incomplete = 0;
};

// How many tills ran in the last night before the reference time.
struct Coverage {
  std::string night;  // empty when the reference time cannot be read
  std::uint64_t ran = 0;
  std::uint64_t tills = 0;
};

// One till and what the model derived for it.
struct TillFigures {
  const fleetlogs::Till* till = nullptr;
  bool uninstalled = false;
  // The failure groups it counts in, as indexes of FleetModel::failureGroups.
  std::vector<std::uint32_t> groups;
};

struct ModelSettings {
  std::string generatedAt;  // the reference time, RFC 3339
  std::chrono::seconds staleAfter{0};
};

struct FleetModel {
  const fleetlogs::Fleet* fleet = nullptr;
  std::string generatedAt;
  std::chrono::seconds staleAfter{0};
  StatusCounts counts;
  // The largest group first, then by integration, step and reason. A till
  // with several failed integrations counts in each group.
  std::vector<FailureGroup> failureGroups;
  std::vector<VersionSpread> versions;  // by integration name
  std::vector<NightRuns> nights;        // nights with runs, oldest first
  Coverage coverage;
  // The most urgent first (an integration left uninstalled, then failed,
  // incomplete, stale, ok), then by host name.
  std::vector<TillFigures> tills;
};

// The model of `fleet`, which must outlive it.
FleetModel deriveModel(const fleetlogs::Fleet& fleet,
                       const ModelSettings& settings);

// The night a run belongs to: the local date of its start in the log's own
// offset, 12 hours earlier ("2026-12-14T03:00:00+01:00" gives
// "2026-12-13"). Empty when `start` is no RFC 3339 time.
std::string nightOf(std::string_view start);

// The night before the reference time `now`: the one that ended on its
// local date ("2026-12-15T13:00:00+01:00" gives "2026-12-14"). Empty when
// `now` is no RFC 3339 time.
std::string lastNightBefore(std::string_view now);

// "ok", "failed" or "incomplete": how a run ended.
std::string_view runStatusName(const fleetlogs::RunRecord& run);

}  // namespace vorlo::fleetreport
