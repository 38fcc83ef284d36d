// The report document: the fleet model as JSON, for monitoring and other
// tools (-json). The page is written from the same pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "fleetreport/model/fleet_model.h"
#include "wire/json_writer.h"

namespace vorlo::fleetreport {

// The whole document, one line. Texts from the logs are escaped so that the
// document can be embedded in a script element as it is ("<" as \u003c).
std::string fleetJson(const FleetModel& model);

// Takes a finished piece of the document and gives back a buffer for the
// next one.
using JsonPieces = std::function<std::string(std::string piece)>;
// The same document in pieces of about `pieceBytes` (cut between tills),
// each handed over as soon as it is written.
void fleetJsonPieces(const FleetModel& model, std::size_t pieceBytes,
                     const JsonPieces& handOver);

// The document's members before the list of tills (generatedAt,
// staleAfterHours, summary, coverage, failureGroups, nights, versions), into
// an object already open.
void writeFleetMembers(JsonWriter& json, const FleetModel& model);

// Which members of a till are written, and whether empty ones are left out
// (the page reads a missing member as empty, and a missing seenIn as the
// till's last run).
enum class TillMembers { all, listing, detail };
void writeTill(JsonWriter& json, const TillFigures& till, TillMembers members,
               bool leaveOutEmpty);

}  // namespace vorlo::fleetreport
