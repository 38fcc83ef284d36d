// The fleet report as one HTML page: status tiles, charts of versions and of
// the nights' outcomes, the failures grouped for triage, a table of every
// till that filters and sorts, and a till's detail. The page needs nothing
// but itself: its style and script are inline and it loads nothing, so it
// opens from a share on a laptop without network access.
//
// The page stays light at a large fleet: only what the first view draws
// (the counts, the charts, the failure groups) is plain JSON; the list of
// tills is compressed in blocks the browser unpacks one after the other, and
// each till's log lines and earlier runs are compressed in blocks of tills
// that the browser unpacks when a detail opens.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "fleetreport/model/fleet_model.h"

namespace vorlo::fleetreport {

// Tills per compressed block of the list of tills: each block is unpacked
// and read in a task of its own, short enough to keep the page responsive.
inline constexpr std::size_t kListBlockTills = 500;

// Tills per compressed block of details: a detail that opens unpacks the
// lines of this many tills.
inline constexpr std::size_t kDetailBlockTills = 200;

// The page is handed over in pieces of about this size as it is written.
inline constexpr std::size_t kPagePieceBytes = std::size_t{1} << 20;

// Takes a finished piece of the page and gives back a buffer for the next.
using PagePieces = std::function<std::string(std::string piece)>;

// One self-contained HTML page (no external scripts, fonts or styles)
// showing the model, written straight from it in pieces.
void writePage(const FleetModel& model, const PagePieces& handOver);
// The same page whole.
std::string htmlPage(const FleetModel& model);

// `json` made safe to stand inside a <script> element: "<", ">" and "&"
// become their \u escapes, which a JSON reader reads back as the same text,
// so no text from a log can end the element or open another.
std::string scriptSafeJson(std::string_view json);

// The bytes of `data` deflated in the zlib format and written in base64:
// what the page's DecompressionStream("deflate") reads back.
std::string deflateBase64(std::string_view data);

}  // namespace vorlo::fleetreport
