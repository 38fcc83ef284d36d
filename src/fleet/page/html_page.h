// The fleet report as one HTML page: status tiles, charts of versions and of
// the nights' outcomes, a table of every till that filters and sorts, and a
// till's detail. The page needs nothing but itself: its style and script are
// inline and it loads nothing, so it opens from a share on a laptop without
// network access.
#pragma once

#include <string>
#include <string_view>

namespace vorlo::fleet {

// One self-contained HTML page (no external scripts, fonts or styles) showing
// the report document `reportJson` (the -json output).
std::string htmlPage(std::string_view reportJson);

// `json` made safe to stand inside a <script> element: "<", ">" and "&"
// become their \u escapes, which a JSON reader reads back as the same text,
// so no text from a log can end the element or open another.
std::string scriptSafeJson(std::string_view json);

}  // namespace vorlo::fleet
