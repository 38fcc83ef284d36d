// Recognition of run-log lines: the time stamp, headline or detail entry, and
// which of the updater's fixed texts the entry is, with its arguments.
//
// The forms come from the texts.h of each layer that writes them, so the
// report and the updater share one definition of every text. Matching is
// by the fixed pieces of a form: its start picks a few candidates, its end
// and inner pieces decide; no allocation, no regular expression.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/format.h"

namespace vorlo::fleetlogs {

// Every entry the report tells apart.
enum class Entry : std::uint8_t {
  // Headline entries.
  runStarted,
  runCompleted,
  installerVersion,
  // Detail entries of the run sequence and the run log.
  noIntegrationsInstalled,
  requestedNotInstalled,
  unexpectedFailure,
  creatingLogFileFailed,
  writingLogFileFailed,
  creatingExampleFailed,
  encodingExampleFailed,
  // Outside texts written as they stand ("%s"): an installer error, the
  // list's "no updates", or any other text.
  installerError,
  noUpdates,
  verbatim,
  // The installer client.
  checkingInstaller,
  installerUpdateFailed,
  processingAction,
  actionSucceeded,
  // The update pass.
  checkingForUpdates,
  updateNotRequired,
  receivingBuildsFailed,
  alreadyInstalled,
  newerVersionAvailable,
  updatingFailed,
  versionInstalled,
  applyingCorrections,
  // The replacement.
  replacementStarted,
  replacementActionFailed,
  replacementActionAborted,
  temporaryDirectoryFailed,
  logsBackupFailed,
  logsSaved,
  logsRestoreFailed,
  logsRestored,
  logsKept,
  linkNotCopied,
  actionFailed,
  // The correction.
  correctionStarted,
  configParseFailed,
  correctionActionAborted,
  correctionCompleted,
};

// A form the report knows, and the entry it stands for.
struct KnownForm {
  Entry entry;
  Form form;
  bool headline;
};

// Every form the report knows, in no particular order.
std::span<const KnownForm> knownForms();

inline constexpr std::size_t kMaxFormArgs = 4;

// One line as recognised.
struct MatchedLine {
  // False when the line does not begin with a time stamp and a space: not
  // an entry at all. The rest is then empty.
  bool entry = false;
  bool headline = false;
  std::string_view stamp;
  std::string_view text;  // after the time stamp, the space and any tab
  // False when a headline's text is no known headline form.
  bool known = false;
  Entry form = Entry::verbatim;
  // The texts that filled the form's verbs, in order. A detail entry that is
  // no other form is `verbatim` with the whole text as its one argument.
  std::array<std::string_view, kMaxFormArgs> args{};
  std::size_t argCount = 0;
};

// Recognises `line` (without its line end). The views point into `line`.
MatchedLine matchLine(std::string_view line);

}  // namespace vorlo::fleetlogs
