// The terminal summary: what a person running the fleet report over SSH or
// in a command prompt sees first. Counts per status; the tills with an
// integration left uninstalled, then the failed, incomplete and stale ones,
// one line each with the reason; then each integration's versions across the
// fleet. Every line fits `kSummaryColumns`; long lists are cut with a count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fleetreport/model/fleet_model.h"

namespace vorlo::fleetreport {

inline constexpr std::size_t kSummaryColumns = 100;

struct SummarySettings {
  std::size_t listLimit = 20;  // tills shown per list before it is cut
  // Where the whole list can be seen, named where a list is cut ("the page
  // fleet.html"); empty when no page or document is written.
  std::string wholeListIn;
};

std::string terminalSummary(const FleetModel& model,
                            const SummarySettings& settings);

// `text` made safe and short for one terminal line: control characters,
// characters that reorder or hide text (bidirectional controls, zero-width
// characters) and invalid bytes shown as "?", cut to `columns` code points with
// "..." at the end when longer.
std::string terminalLine(std::string_view text, std::size_t columns);

}  // namespace vorlo::fleetreport
