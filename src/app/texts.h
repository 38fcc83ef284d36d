// The run sequence's run-log entries.
//
// These are the system's own texts, typos included: the fleet report reads
// them back from the logs, and so do operators' scripts. Change none lightly.
#pragma once

#include <array>

#include "common/format.h"

namespace vorlo {

// Headline entries: a run begins with the first and always ends with the
// second.
inline constexpr Form kRunStarted{"Starting update process on host %s..."};
inline constexpr Form kRunCompleted{"Update process completed!"};
inline constexpr Form kInstallerVersion{"Version of the installer: %s"};

// Detail entries.
inline constexpr Form kNoIntegrationsInstalled{"Integrations not installed"};
inline constexpr Form kRequestedNotInstalled{
    "Integrations with provided names not found, are they installed?"};
// A library fault that ended the run.
inline constexpr Form kUnexpectedFailure{"unexpected failure: %s"};

inline constexpr std::array kAppRunLogTexts{kRunStarted,
                                            kRunCompleted,
                                            kInstallerVersion,
                                            kNoIntegrationsInstalled,
                                            kRequestedNotInstalled,
                                            kUnexpectedFailure};

}  // namespace vorlo
