// The run-log entries of the update pass, the replacement of a version and
// the logging configuration correction (all detail entries), and the error
// of a build that is not offered.
//
// These are the system's own texts, typos included: the fleet report reads
// them back from the logs, and so do operators' scripts. Change none lightly.
#pragma once

#include <array>

#include "common/format.h"

namespace vorlo {

// The update pass, per integration.
inline constexpr Form kCheckingForUpdates{
    "Checking %s for available updates..."};
inline constexpr Form kUpdateNotRequired{"The update is not required."};
// Error text, integration name, requested version.
inline constexpr Form kReceivingBuildsFailed{
    "Failed while receiving data about integration from server. Error: %s "
    "(%s %s)"};
// Integration name, installed version.
inline constexpr Form kAlreadyInstalled{
    "The required version (%s %s) has already been installed!"};
// Installed version, chosen build.
inline constexpr Form kNewerVersionAvailable{
    "Newer version is available for download! Installed: %s; Available: %s"};
inline constexpr Form kUpdatingFailed{
    "Failed while updating to the specified version! Reason: %v;"};
// Chosen build, integration name.
inline constexpr Form kVersionInstalled{
    "Specified version %s of %s was successfully installed!"};
inline constexpr Form kApplyingCorrections{
    "Applying logging configuration corrections..."};

// The replacement of a version.
inline constexpr Form kReplacementStarted{"Starting update process"};
// Action name, error text: "config/get" and "stop" failed.
inline constexpr Form kReplacementActionFailed{
    "Failed while processign [%s] action. Reason: %s"};
// Action name, error text: "remove", "download", "install", "start" failed.
inline constexpr Form kReplacementActionAborted{
    "Failed while processign [%s] action. Reason: %s. Aborting..."};
inline constexpr Form kTemporaryDirectoryFailed{
    "Failed while creating temporary directory. Reason: %s"};
inline constexpr Form kLogsBackupFailed{"Logs backup not created, error: %s"};
inline constexpr Form kLogsSaved{"Saved logs in temp folder: %s"};
inline constexpr Form kLogsRestoreFailed{"Failed while restoring logs, %s"};
inline constexpr Form kLogsRestored{"Logs restored"};
// The temporary directory that holds the only copy of the old logs.
inline constexpr Form kLogsKept{"Logs kept in %s"};
// A link of the logs that the system does not copy as a link (on Windows a
// reparse point: a link or a junction), left out of the backup or restore.
inline constexpr Form kLinkNotCopied{"Link or junction not copied: %s"};

// Both: an action that failed without ending the procedure (action name,
// error text); in the correction also "stop" and "config/get".
inline constexpr Form kActionFailed{
    "Failed while processing [%s] action. Reason: %s"};

// The logging configuration correction.
inline constexpr Form kCorrectionStarted{"Starting correction for %s"};
inline constexpr Form kConfigParseFailed{
    "Failed while parsing config.json. Reason: %s"};
// "start" failed (action name, error text).
inline constexpr Form kCorrectionActionAborted{
    "Failed while processing [%s] action. Reason: %s. Aborting..."};
inline constexpr Form kCorrectionCompleted{
    "Correction for %s successfully completed!"};

inline constexpr std::array kUpdateRunLogTexts{kCheckingForUpdates,
                                               kUpdateNotRequired,
                                               kReceivingBuildsFailed,
                                               kAlreadyInstalled,
                                               kNewerVersionAvailable,
                                               kUpdatingFailed,
                                               kVersionInstalled,
                                               kApplyingCorrections,
                                               kReplacementStarted,
                                               kReplacementActionFailed,
                                               kReplacementActionAborted,
                                               kTemporaryDirectoryFailed,
                                               kLogsBackupFailed,
                                               kLogsSaved,
                                               kLogsRestoreFailed,
                                               kLogsRestored,
                                               kLogsKept,
                                               kLinkNotCopied,
                                               kActionFailed,
                                               kCorrectionStarted,
                                               kConfigParseFailed,
                                               kCorrectionActionAborted,
                                               kCorrectionCompleted};

// The requested build is not among those the installer offers.
inline constexpr Form kNoSuchVersion{"there is no such version"};

}  // namespace vorlo
