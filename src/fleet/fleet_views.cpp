#include "fleet/fleet_views.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace vorlo::fleet {

bool hasUninstalled(const report::Till& till) {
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
        break;
    }
    if (hasUninstalled(till)) ++counts.uninstalled;
  }
  return counts;
}

std::vector<VersionSpread> versionSpread(const report::Fleet& fleet) {
  std::map<std::string, std::map<std::string, std::uint64_t>> byName;
  for (const auto& [host, till] : fleet.tills) {
    for (const auto& state : till.integrations) {
      ++byName[state.name][state.uninstalled ? std::string() : state.version];
    }
  }
  std::vector<VersionSpread> spreads;
  for (auto& [name, versions] : byName) {
    VersionSpread spread{name, {versions.begin(), versions.end()}};
    std::ranges::stable_sort(spread.versions, [](const auto& a, const auto& b) {
      return a.second > b.second;
    });
    spreads.push_back(std::move(spread));
  }
  return spreads;
}

}  // namespace vorlo::fleet
