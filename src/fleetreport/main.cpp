// The fleet report: reads the updater's run logs of many tills and shows
// which tills failed, did not complete or did not run, and which version of
// each integration runs where.
#include <iostream>
#include <string>
#include <vector>

#include "fleetreport/fleet_report.h"
#include "platform/entry.h"

int vorlo::programMain(const std::vector<std::string>& args) {
  return vorlo::fleetreport::fleetReportMain(
      args, std::cout, std::cerr, vorlo::fleetreport::Ending::leaveToTheSystem);
}
