// The report document: the fleet as JSON, for monitoring and other tools
// (-json) and as the data the page shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "report/fleet.h"

namespace vorlo::fleet {

struct ReportSettings {
  std::string generatedAt;  // the reference time, RFC 3339
  std::chrono::seconds staleAfter{0};
};

// The whole document, one line. Texts from the logs are escaped so that the
// document can be embedded in a script element as it is ("<" as \u003c).
std::string fleetJson(const report::Fleet& fleet,
                      const ReportSettings& settings);

// Takes a finished piece of the document and gives back a buffer for the
// next one.
using JsonPieces = std::function<std::string(std::string piece)>;
// The same document in pieces of about `pieceBytes` (cut between tills),
// each handed over as soon as it is written.
void fleetJsonPieces(const report::Fleet& fleet, const ReportSettings& settings,
                     std::size_t pieceBytes, const JsonPieces& handOver);

// The night a run belongs to: the local date of its start in the log's own
// offset, 12 hours earlier ("2026-12-14T03:00:00+01:00" gives
// "2026-12-13"). Empty when `start` is no RFC 3339 time.
std::string nightOf(std::string_view start);

// "ok", "failed" or "incomplete": how a run ended.
std::string_view runStatusName(const report::RunRecord& run);

}  // namespace vorlo::fleet
