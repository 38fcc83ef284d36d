// The fleet report as one self-contained HTML page.
#pragma once

#include <string>
#include <string_view>

namespace vorlo::fleet {

// One self-contained HTML page (no external scripts, fonts or styles) showing
// the report document `reportJson` (the -json output).
std::string htmlPage(std::string_view reportJson);

}  // namespace vorlo::fleet
