// The fleet report's records for tests: a run log read as the report reads
// it, for tests that drive real runs and check what the report makes of
// their logs, and tills made by hand, for the tests of what it shows.
#pragma once

#include <string>
#include <string_view>

#include "fleetlogs/fleet.h"

namespace vorlo::test {

// The one till that the run log `log` shows, as the fleet report reads it
// (its status decided now, with a stale limit of 36 h). An empty Till, and a
// test failure, when the log shows no till or several. Its texts stay valid
// for the rest of the test program.
fleetlogs::Till reportedTill(std::string_view log);

// A till of `host` with `status`, its last run started at `start` (ended
// as the status says: completed unless incomplete, failed when failed), and
// `reason`.
fleetlogs::Till madeTill(std::string host, fleetlogs::TillStatus status,
                         std::string start, std::string reason = "");
// The state of integration `name`: `version`, `outcome`, its texts in a
// pool kept for the rest of the test program.
fleetlogs::IntegrationState madeIntegration(std::string_view name,
                                            std::string_view version,
                                            fleetlogs::Outcome outcome);

}  // namespace vorlo::test
