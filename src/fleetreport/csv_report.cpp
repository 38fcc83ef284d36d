#include "fleetreport/csv_report.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fleetlogs/log_reader.h"

namespace vorlo::fleetreport {
namespace {

void appendRow(std::string& out,
               std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (const std::string_view cell : cells) {
    if (!first) out += ',';
    first = false;
    out += csvCell(cell);
  }
  out += "\r\n";
}

}  // namespace

std::string csvCell(std::string_view text) {
  std::string cell = toValidUtf8(text);
  // A NUL byte ends the cell early in many readers.
  std::erase(cell, '\0');
  // A spreadsheet takes a cell starting with any of these as a formula.
  if (!cell.empty() &&
      std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) {
    cell.insert(0, 1, '\'');
  }
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string fleetCsv(const FleetModel& model) {
  std::string out;
  appendRow(out, {"host", "lastRun", "status", "integration", "version",
                  "outcome", "from", "to", "step", "reason", "logsKept",
                  "uninstalled", "seenIn"});
  for (const TillFigures& figures : model.tills) {
    const fleetlogs::Till* till = figures.till;
    const std::string_view status = fleetlogs::statusName(till->status);
    const fleetlogs::Stamp lastRun = till->last.start.unpacked();
    if (till->integrations.empty()) {
      appendRow(out, {till->host, lastRun, status, "", "", "", "", "", "",
                      till->reason, "", "", ""});
    }
    for (const auto& state : till->integrations) {
      appendRow(
          out, {till->host, lastRun, status, state.name, state.version,
                fleetlogs::outcomeName(state.outcome), state.from, state.to,
                state.step, state.reason, state.logsKept,
                state.uninstalled ? "true" : "false", state.seenIn.unpacked()});
    }
  }
  return out;
}

}  // namespace vorlo::fleetreport
