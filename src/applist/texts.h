// The update list's fixed texts: the example writer's run-log entries and the
// error of a list without an entry for this host.
//
// These are the system's own texts, typos included: the fleet report reads
// them back from the logs, and so do operators' scripts. Change none lightly.
#pragma once

#include <array>

#include "common/format.h"

namespace vorlo {

// Error text, file name.
inline constexpr Form kCreatingExampleFailed{"creating file, error: %s (%s)"};
inline constexpr Form kEncodingExampleFailed{"encoding file, error: %s"};

inline constexpr std::array kAppListRunLogTexts{kCreatingExampleFailed,
                                                kEncodingExampleFailed};

// The list holds neither this host nor "All".
inline constexpr Form kNoUpdates{"no updates"};

}  // namespace vorlo
