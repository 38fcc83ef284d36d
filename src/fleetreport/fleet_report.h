// The fleet report program: reads the run logs at the given locations and
// shows the fleet on standard output, and as a page, JSON and CSV on
// request.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "fleetlogs/fleet.h"

namespace vorlo::fleetreport {

// The exit status: 0 when every till is ok, 1 when any is not, 2 for a usage
// error or a location that could not be read.
inline constexpr int kExitAllOk = 0;
inline constexpr int kExitNotAllOk = 1;
inline constexpr int kExitTrouble = 2;

// The program's own identity, printed by -v: "fleet-report v0.0.4 (Linux)".
std::string fleetReportVersion();

// The exit status a fleet read without usage errors ends with: 2 as well
// when no till was read.
int exitStatusOf(const fleetlogs::Fleet& fleet);

// What becomes of the fleet read when the report is done: freed, or, when
// the program ends right after, left to the system, which takes a process's
// memory back at once instead of a record at a time (hundreds of thousands
// of tills take a tenth of a second to free).
enum class Ending { free, leaveToTheSystem };

// The whole program: `args` is the command line, the program's name first.
// The summary goes to `out`; option errors and write errors to `err`.
int fleetReportMain(std::span<const std::string> args, std::ostream& out,
                    std::ostream& err, Ending ending = Ending::free);

}  // namespace vorlo::fleetreport
