// The installer client's fixed texts: its run-log entries and the errors it
// returns (which reach the run log through its callers).
//
// These are the system's own texts, typos included: the fleet report reads
// them back from the logs, and so do operators' scripts. Change none lightly.
#pragma once

#include <array>

#include "common/format.h"

namespace vorlo {

// Run-log entries (detail entries).
inline constexpr Form kCheckingInstaller{
    "Checking Installer for available updates..."};
inline constexpr Form kInstallerUpdateFailed{
    "Failed while updating the installer! Reason: %s"};
// Action name, integration name.
inline constexpr Form kProcessingAction{
    "Processing [%s] action for service %s..."};
inline constexpr Form kActionSucceeded{"Action [%s] succeeded"};

inline constexpr std::array kInstallerRunLogTexts{
    kCheckingInstaller, kInstallerUpdateFailed, kProcessingAction,
    kActionSucceeded};

// Errors of a request.
inline constexpr Form kInstallerNotReachable{"intaller not reachable; %w"};
inline constexpr Form kUnknownResponseStructure{
    "unknown response structure from installer, %w"};
// HTTP status code, the reply's status, its message.
inline constexpr Form kInstallerRespondedWithError{
    "installer responded with error, status code %d, status: %s, message: %s"};

inline constexpr std::array kInstallerErrorTexts{kInstallerNotReachable,
                                                 kUnknownResponseStructure,
                                                 kInstallerRespondedWithError};

}  // namespace vorlo
