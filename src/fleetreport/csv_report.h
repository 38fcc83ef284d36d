// The fleet as CSV for spreadsheets (-csv): one row per till and
// integration, the most urgent tills first.
#pragma once

#include <string>
#include <string_view>

#include "fleetreport/model/fleet_model.h"

namespace vorlo::fleetreport {

// The header row and one row per till and integration (a till without
// integrations: one row with those cells empty); CRLF line ends.
std::string fleetCsv(const FleetModel& model);

// One cell in RFC 4180 form: quoted when it holds a comma, a quote or a line
// break; a leading ' when it begins with = + - or @, so that a spreadsheet
// does not take it for a formula.
std::string csvCell(std::string_view text);

}  // namespace vorlo::fleetreport
