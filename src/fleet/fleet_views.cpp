/*
 * Derives from a fleet the order, counts and groupings that its views share. Each function walks
 * the fleet on its own and keeps nothing between calls, so they can be called in any order.
 * hasUninstalled ties them together: it moves a till to the front of the order, adds it to a count
 * of its own and lets it into the failure groups whatever its status.
 */
#include "fleet/fleet_views.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>

namespace vorlo::fleet {

bool hasUninstalled(const report::Till& till) {
  // The pointer to the bool member serves as the predicate; a till without integrations gives
  // false.
  return std::ranges::any_of(till.integrations,
                             &report::IntegrationState::uninstalled);
}

std::vector<const report::Till*> tillsByUrgency(const report::Fleet& fleet) {
  std::vector<const report::Till*> tills;
  tills.reserve(fleet.tills.size());
  for (const auto& [host, till] : fleet.tills) tills.push_back(&till);
  // The fleet's map is sorted by host already; a stable sort keeps that.
  std::ranges::stable_sort(tills,
                           [](const report::Till* a, const report::Till* b) {
                             // The flag is negated because false sorts before true. Statuses
                             // compare by the order of the enumerators in TillStatus, so
                             // reordering those changes the order of the tills.
                             return std::tuple(!hasUninstalled(*a), a->status) <
                                    std::tuple(!hasUninstalled(*b), b->status);
                           });
  return tills;
}

StatusCounts countStatuses(const report::Fleet& fleet) {
  StatusCounts counts;
  for (const auto& [host, till] : fleet.tills) {
    switch (till.status) {
      case report::TillStatus::ok:
        ++counts.ok;
        break;
      case report::TillStatus::failed:
        ++counts.failed;
        break;
      case report::TillStatus::incomplete:
        ++counts.incomplete;
        break;
      case report::TillStatus::stale:
        ++counts.stale;
        if (till.last.start.empty() && till.clockAheadRuns > 0) {
          ++counts.staleClockAhead;
        }
        break;
    }
    // Counted beside the status, so a till can appear here and under failed, for instance.
    if (hasUninstalled(till)) ++counts.uninstalled;
  }
  return counts;
}

std::vector<VersionSpread> versionSpread(const report::Fleet& fleet) {
  std::map<std::string, std::map<std::string, std::uint64_t>> byName;
  for (const auto& [host, till] : fleet.tills) {
    for (const auto& state : till.integrations) {
      // An uninstalled integration counts under the empty version, even when its state still names
      // one.
      ++byName[state.name][state.uninstalled ? std::string() : state.version];
    }
  }
  std::vector<VersionSpread> spreads;
  for (auto& [name, versions] : byName) {
    VersionSpread spread{name, {versions.begin(), versions.end()}};
    // Ties stay in the map's order by version: v1 on 2 tills, v2 on 5 and v3 on 2 come out as v2,
    // v1, v3.
    std::ranges::stable_sort(spread.versions, [](const auto& a, const auto& b) {
      return a.second > b.second;
    });
    spreads.push_back(std::move(spread));
  }
  return spreads;
}

std::vector<FailureGroup> failureGroups(const report::Fleet& fleet) {
  // The keys are views into the fleet's strings; text is copied only once per group, below.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>,
           std::size_t>
      counts;
  for (const auto& [host, till] : fleet.tills) {
    if (till.status != report::TillStatus::failed && !hasUninstalled(till)) {
      continue;
    }
    bool counted = false;
    for (const report::IntegrationState& state : till.integrations) {
      if (state.outcome != report::Outcome::failed &&
          state.outcome != report::Outcome::correctionFailed &&
          !state.uninstalled) {
        continue;
      }
      ++counts[{state.name, state.step, state.reason}];
      counted = true;
    }
    // A failed till with no failing integration goes under an empty integration and step, with the
    // till's own reason.
    if (!counted && till.status == report::TillStatus::failed) {
      ++counts[{std::string_view(), std::string_view(), till.reason}];
    }
  }
  std::vector<FailureGroup> groups;
  groups.reserve(counts.size());
  for (const auto& [key, tills] : counts) {
    const auto& [integration, step, reason] = key;
    groups.push_back({std::string(integration), std::string(step),
                      std::string(reason), tills});
  }
  std::ranges::stable_sort(groups, std::greater<>(), &FailureGroup::tills);
  return groups;
}

}  // namespace vorlo::fleet
