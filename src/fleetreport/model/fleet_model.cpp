#include "fleetreport/model/fleet_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "common/timestamp.h"

namespace vorlo::fleetreport {
namespace {

// The date of a day count from 1970-01-01, as "YYYY-MM-DD".
std::string dateOfDay(std::int64_t days) {
  const CivilDate date = civilFromDays(days);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u",
                static_cast<long long>(date.year), date.month, date.day);
  return text;
}

// The local day of `stamp` shifted by `shiftSeconds`, as a day count from
// 1970-01-01; nothing when the time stamp cannot be read.
std::optional<std::int64_t> localDayOf(std::string_view stamp,
                                       std::int64_t shiftSeconds) {
  const auto parsed = parseTimestamp(stamp);
  if (!parsed) return std::nullopt;
  const std::int64_t local =
      parsed->unixSeconds + parsed->utcOffsetSeconds + shiftSeconds;
  return (local >= 0 ? local : local - 86399) / 86400;
}

// A night begins at noon of its date.
std::optional<std::int64_t> nightDayOf(std::string_view start) {
  return localDayOf(start, -12LL * 3600);
}

// The same from the stamp's fields, without reading its text: a fleet has a
// month of runs per till.
std::optional<std::int64_t> nightDayOf(const fleetlogs::PackedStamp& start) {
  if (start.empty()) return std::nullopt;
  const std::int64_t local = start.localSeconds() - 12LL * 3600;
  return (local >= 0 ? local : local - 86399) / 86400;
}

bool failedOutcome(fleetlogs::Outcome outcome) {
  return outcome == fleetlogs::Outcome::failed ||
         outcome == fleetlogs::Outcome::correctionFailed;
}

StatusCounts countStatuses(const std::vector<TillFigures>& tills) {
  StatusCounts counts;
  for (const TillFigures& figures : tills) {
    const fleetlogs::Till& till = *figures.till;
    switch (till.status) {
      case fleetlogs::TillStatus::ok:
        ++counts.ok;
        break;
      case fleetlogs::TillStatus::failed:
        ++counts.failed;
        break;
      case fleetlogs::TillStatus::incomplete:
        ++counts.incomplete;
        break;
      case fleetlogs::TillStatus::stale:
        ++counts.stale;
        if (till.last.start.empty() && till.clockAheadRuns > 0) {
          ++counts.staleClockAhead;
        }
        break;
    }
    if (figures.uninstalled) ++counts.uninstalled;
    counts.unreadableStampRuns += till.unreadableStampRuns;
  }
  return counts;
}

std::vector<VersionSpread> versionSpread(const fleetlogs::Fleet& fleet) {
  std::map<std::string_view, std::map<std::string_view, std::uint64_t>> byName;
  for (const auto& [host, till] : fleet.tills) {
    for (const auto& state : till.integrations) {
      ++byName[state.name.view()]
              [state.uninstalled ? std::string_view() : state.version.view()];
    }
  }
  std::vector<VersionSpread> spreads;
  spreads.reserve(byName.size());
  for (const auto& [name, versions] : byName) {
    VersionSpread spread{std::string(name), {}};
    for (const auto& [version, tills] : versions) {
      spread.versions.emplace_back(std::string(version), tills);
    }
    std::ranges::stable_sort(spread.versions, [](const auto& a, const auto& b) {
      return a.second > b.second;
    });
    spreads.push_back(std::move(spread));
  }
  return spreads;
}

// The failures of each till's last run, grouped; each till's figures name
// the groups it counts in.
std::vector<FailureGroup> groupFailures(std::vector<TillFigures>& tills) {
  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::map<Key, std::vector<TillFigures*>> members;
  for (TillFigures& figures : tills) {
    const fleetlogs::Till& till = *figures.till;
    bool leftUninstalled = false;
    std::vector<Key> failures;
    for (const fleetlogs::IntegrationState& state : till.integrations) {
      if (!checkedInLastRun(till, state)) continue;
      const bool uninstalledNow = state.uninstalled;
      if (!failedOutcome(state.outcome) && !uninstalledNow) continue;
      leftUninstalled = leftUninstalled || uninstalledNow;
      failures.emplace_back(state.name, state.step, state.reason);
    }
    if (till.status != fleetlogs::TillStatus::failed && !leftUninstalled) {
      continue;
    }
    if (failures.empty()) failures.emplace_back("", "", till.reason);
    for (const Key& key : failures) members[key].push_back(&figures);
  }
  std::vector<std::pair<const Key*, const std::vector<TillFigures*>*>> order;
  order.reserve(members.size());
  for (const auto& [key, tillsIn] : members) order.emplace_back(&key, &tillsIn);
  std::ranges::stable_sort(order, [](const auto& a, const auto& b) {
    return a.second->size() > b.second->size();
  });
  std::vector<FailureGroup> groups;
  groups.reserve(order.size());
  for (const auto& [key, tillsIn] : order) {
    const auto index = static_cast<std::uint32_t>(groups.size());
    const auto& [integration, step, reason] = *key;
    groups.push_back({std::string(integration), std::string(step),
                      std::string(reason), tillsIn->size()});
    for (TillFigures* figures : *tillsIn) figures->groups.push_back(index);
  }
  return groups;
}

// The runs of each night, and how many tills ran in the night `coverage`.
void countNights(const fleetlogs::Fleet& fleet, FleetModel& model) {
  const std::optional<std::int64_t> lastNight =
      localDayOf(model.generatedAt, -24LL * 3600);
  std::map<std::int64_t, NightRuns> nights;
  for (const auto& [host, till] : fleet.tills) {
    bool ran = false;
    const auto count = [&](const auto& run) {
      const auto night = nightDayOf(run.start);
      if (!night) return;
      NightRuns& tally = nights[*night];
      if (!run.completed()) {
        ++tally.incomplete;
      } else if (run.failed()) {
        ++tally.failed;
      } else {
        ++tally.ok;
      }
      ran = ran || night == lastNight;
    };
    if (!till.last.start.empty()) count(till.last);
    for (const auto& run : till.earlier) count(run);
    if (ran) ++model.coverage.ran;
  }
  model.nights.reserve(nights.size());
  for (auto& [day, tally] : nights) {
    tally.night = dateOfDay(day);
    model.nights.push_back(std::move(tally));
  }
  model.coverage.tills = fleet.tills.size();
  if (lastNight) model.coverage.night = dateOfDay(*lastNight);
}

}  // namespace

bool checkedInLastRun(const fleetlogs::Till& till,
                      const fleetlogs::IntegrationState& state) {
  return !till.last.start.empty() && !till.interleaved &&
         state.seenIn == till.last.start;
}

bool hasUninstalled(const fleetlogs::Till& till) {
  return std::ranges::any_of(till.integrations,
                             &fleetlogs::IntegrationState::uninstalled);
}

FleetModel deriveModel(const fleetlogs::Fleet& fleet,
                       const ModelSettings& settings) {
  FleetModel model;
  model.fleet = &fleet;
  model.generatedAt = settings.generatedAt;
  model.staleAfter = settings.staleAfter;
  model.tills.reserve(fleet.tills.size());
  // The fleet's map is sorted by host already; a stable sort keeps that.
  for (const auto& [host, till] : fleet.tills) {
    model.tills.push_back({&till, hasUninstalled(till), {}});
  }
  std::ranges::stable_sort(model.tills,
                           [](const TillFigures& a, const TillFigures& b) {
                             return std::tuple(!a.uninstalled, a.till->status) <
                                    std::tuple(!b.uninstalled, b.till->status);
                           });
  model.counts = countStatuses(model.tills);
  model.failureGroups = groupFailures(model.tills);
  model.versions = versionSpread(fleet);
  countNights(fleet, model);
  return model;
}

std::string nightOf(std::string_view start) {
  const auto night = nightDayOf(start);
  return night ? dateOfDay(*night) : std::string();
}

std::string lastNightBefore(std::string_view now) {
  const auto night = localDayOf(now, -24LL * 3600);
  return night ? dateOfDay(*night) : std::string();
}

std::string_view runStatusName(const fleetlogs::RunRecord& run) {
  if (!run.completed()) return "incomplete";
  return run.failed() ? "failed" : "ok";
}

}  // namespace vorlo::fleetreport
