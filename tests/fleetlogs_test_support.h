// The fleet report's reading of one run log, for tests that drive real runs
// and check what the report makes of their logs.
#pragma once

#include <string_view>

#include "fleetlogs/fleet.h"

namespace vorlo::test {

// The one till that the run log `log` shows, as the fleet report reads it
// (its status decided now, with a stale limit of 36 h). An empty Till, and a
// test failure, when the log shows no till or several. Its texts stay valid
// for the rest of the test program.
fleetlogs::Till reportedTill(std::string_view log);

}  // namespace vorlo::test
