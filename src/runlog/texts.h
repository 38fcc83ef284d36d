// The run log's own fixed texts, and the form of an entry that is an outside
// text written as it stands.
//
// These are the system's own texts, typos included: the fleet report reads
// them back from the logs, and so do operators' scripts. Change none lightly.
#pragma once

#include <array>

#include "common/format.h"

namespace vorlo {

// An outside text (an error's text, an installer message) as a detail entry.
inline constexpr Form kVerbatimEntry{"%s"};
// The log file could not be opened: error text, file name. Console only.
inline constexpr Form kCreatingLogFileFailed{
    "creating log file, error: %s (%s)"};
// An entry missed the log file: error text, file name. Console only.
inline constexpr Form kWritingLogFileFailed{"writing log file, error: %s (%s)"};

// Every entry form of this layer.
inline constexpr std::array kRunLogTexts{kVerbatimEntry, kCreatingLogFileFailed,
                                         kWritingLogFileFailed};

}  // namespace vorlo
