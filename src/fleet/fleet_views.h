// What every view of the fleet (terminal summary, JSON, CSV) derives alike:
// the order of the tills, the counts per status, and the spread of each
// integration's versions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/fleet.h"

namespace vorlo::fleet {

// True when the till's last run left some integration uninstalled.
bool hasUninstalled(const report::Till& till);

// The fleet's tills, the most urgent first (an integration left uninstalled,
// then failed, incomplete, stale, ok), then by host name. The pointers point
// into `fleet`.
std::vector<const report::Till*> tillsByUrgency(const report::Fleet& fleet);

struct StatusCounts {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t stale = 0;
  // Of the stale: tills whose every run starts after the reference time (the
  // till's clock runs ahead), so none is their last.
  std::uint64_t staleClockAhead = 0;
  std::uint64_t uninstalled = 0;  // tills with an integration left uninstalled
};
StatusCounts countStatuses(const report::Fleet& fleet);

// One integration across the fleet: the number of tills per version last
// seen installed ("" for none or unknown), most tills first.
struct VersionSpread {
  std::string name;
  std::vector<std::pair<std::string, std::uint64_t>> versions;
};
// Every integration named in the fleet, by name.
std::vector<VersionSpread> versionSpread(const report::Fleet& fleet);

// Failed tills that failed the same way: the integration (empty for a
// failure outside any integration, such as the installer's), the step and
// the reason, and how many tills.
struct FailureGroup {
  std::string integration;
  std::string step;
  std::string reason;
  std::size_t tills = 0;
};
// The failures of the failed tills (an integration left uninstalled
// included), grouped, the largest group first, then by integration, step
// and reason. A till with several failed integrations counts in each group.
std::vector<FailureGroup> failureGroups(const report::Fleet& fleet);

}  // namespace vorlo::fleet
