#include "fleetlogs/line_matcher.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/texts.h"
#include "applist/texts.h"
#include "common/timestamp.h"
#include "installer/texts.h"
#include "runlog/texts.h"
#include "update/texts.h"

namespace vorlo::fleetlogs {
namespace {

constexpr std::array kForms{
    KnownForm{Entry::runStarted, kRunStarted, true},
    KnownForm{Entry::runCompleted, kRunCompleted, true},
    KnownForm{Entry::installerVersion, kInstallerVersion, true},
    KnownForm{Entry::noIntegrationsInstalled, kNoIntegrationsInstalled, false},
    KnownForm{Entry::requestedNotInstalled, kRequestedNotInstalled, false},
    KnownForm{Entry::unexpectedFailure, kUnexpectedFailure, false},
    KnownForm{Entry::creatingLogFileFailed, kCreatingLogFileFailed, false},
    KnownForm{Entry::writingLogFileFailed, kWritingLogFileFailed, false},
    KnownForm{Entry::creatingExampleFailed, kCreatingExampleFailed, false},
    KnownForm{Entry::encodingExampleFailed, kEncodingExampleFailed, false},
    KnownForm{Entry::installerError, kInstallerNotReachable, false},
    KnownForm{Entry::installerError, kUnknownResponseStructure, false},
    KnownForm{Entry::installerError, kInstallerRespondedWithError, false},
    KnownForm{Entry::noUpdates, kNoUpdates, false},
    KnownForm{Entry::verbatim, kVerbatimEntry, false},
    KnownForm{Entry::checkingInstaller, kCheckingInstaller, false},
    KnownForm{Entry::installerUpdateFailed, kInstallerUpdateFailed, false},
    KnownForm{Entry::processingAction, kProcessingAction, false},
    KnownForm{Entry::actionSucceeded, kActionSucceeded, false},
    KnownForm{Entry::checkingForUpdates, kCheckingForUpdates, false},
    KnownForm{Entry::updateNotRequired, kUpdateNotRequired, false},
    KnownForm{Entry::receivingBuildsFailed, kReceivingBuildsFailed, false},
    KnownForm{Entry::alreadyInstalled, kAlreadyInstalled, false},
    KnownForm{Entry::newerVersionAvailable, kNewerVersionAvailable, false},
    KnownForm{Entry::updatingFailed, kUpdatingFailed, false},
    KnownForm{Entry::versionInstalled, kVersionInstalled, false},
    KnownForm{Entry::applyingCorrections, kApplyingCorrections, false},
    KnownForm{Entry::replacementStarted, kReplacementStarted, false},
    KnownForm{Entry::replacementActionFailed, kReplacementActionFailed, false},
    KnownForm{Entry::replacementActionAborted, kReplacementActionAborted,
              false},
    KnownForm{Entry::temporaryDirectoryFailed, kTemporaryDirectoryFailed,
              false},
    KnownForm{Entry::logsBackupFailed, kLogsBackupFailed, false},
    KnownForm{Entry::logsSaved, kLogsSaved, false},
    KnownForm{Entry::logsRestoreFailed, kLogsRestoreFailed, false},
    KnownForm{Entry::logsRestored, kLogsRestored, false},
    KnownForm{Entry::logsKept, kLogsKept, false},
    KnownForm{Entry::linkNotCopied, kLinkNotCopied, false},
    KnownForm{Entry::actionFailed, kActionFailed, false},
    KnownForm{Entry::correctionStarted, kCorrectionStarted, false},
    KnownForm{Entry::configParseFailed, kConfigParseFailed, false},
    KnownForm{Entry::correctionActionAborted, kCorrectionActionAborted, false},
    KnownForm{Entry::correctionCompleted, kCorrectionCompleted, false},
};

// A form cut at its verbs: the fixed pieces between them.
struct Pattern {
  Entry entry = Entry::verbatim;
  bool headline = false;
  std::string_view prefix;
  std::string_view suffix;
  // The fixed pieces between the verbs; there is one verb more than pieces
  // here, unless the form has no verb at all.
  std::array<std::string_view, kMaxFormArgs> inner{};
  std::size_t innerCount = 0;
  std::size_t verbs = 0;
  std::size_t fixedBytes = 0;
};

bool isVerb(std::string_view form, std::size_t i) {
  return form[i] == '%' && i + 1 < form.size() &&
         std::strchr("svdw", form[i + 1]) != nullptr;
}

Pattern patternOf(const KnownForm& known) {
  Pattern pattern;
  pattern.entry = known.entry;
  pattern.headline = known.headline;
  const std::string_view form = known.form.text();
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (isVerb(form, i)) {
      pieces.push_back(form.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  pieces.push_back(form.substr(start));
  pattern.verbs = pieces.size() - 1;
  pattern.prefix = pieces.front();
  pattern.suffix = pattern.verbs == 0 ? std::string_view() : pieces.back();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    pattern.inner[pattern.innerCount++] = pieces[i];
  }
  for (const std::string_view piece : pieces) {
    pattern.fixedBytes += piece.size();
  }
  return pattern;
}

// The patterns by the first byte of their prefix, the most fixed text
// first, so that "Checking Installer ..." is tried before "Checking %s ...".
// The forms that begin with a verb come last in every list.
class PatternIndex {
 public:
  PatternIndex() {
    std::vector<Pattern> all;
    all.reserve(kForms.size());
    for (const KnownForm& known : kForms) all.push_back(patternOf(known));
    std::ranges::stable_sort(all, [](const Pattern& a, const Pattern& b) {
      return a.fixedBytes > b.fixedBytes;
    });
    for (const Pattern& pattern : all) {
      if (pattern.prefix.empty()) {
        open_.push_back(pattern);
      } else {
        byFirst_[static_cast<unsigned char>(pattern.prefix[0])].push_back(
            pattern);
      }
    }
  }

  // Matches `text` as a headline or detail entry; fills `line`.
  bool match(std::string_view text, bool headline, MatchedLine& line) const {
    if (!text.empty()) {
      for (const Pattern& pattern :
           byFirst_[static_cast<unsigned char>(text[0])]) {
        if (pattern.headline == headline && fill(pattern, text, line)) {
          return true;
        }
      }
    }
    for (const Pattern& pattern : open_) {
      if (pattern.headline == headline && fill(pattern, text, line)) {
        return true;
      }
    }
    return false;
  }

 private:
  static bool fill(const Pattern& pattern, std::string_view text,
                   MatchedLine& line) {
    if (pattern.verbs == 0) {
      if (text != pattern.prefix) return false;
      line.form = pattern.entry;
      line.argCount = 0;
      return true;
    }
    if (text.size() < pattern.prefix.size() + pattern.suffix.size() ||
        !text.starts_with(pattern.prefix) || !text.ends_with(pattern.suffix)) {
      return false;
    }
    std::string_view rest =
        text.substr(pattern.prefix.size(), text.size() - pattern.prefix.size() -
                                               pattern.suffix.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < pattern.innerCount; ++i) {
      const std::size_t at = rest.find(pattern.inner[i]);
      if (at == std::string_view::npos) return false;
      line.args[count++] = rest.substr(0, at);
      rest.remove_prefix(at + pattern.inner[i].size());
    }
    line.args[count++] = rest;
    line.form = pattern.entry;
    line.argCount = count;
    return true;
  }

  std::array<std::vector<Pattern>, 256> byFirst_;
  std::vector<Pattern> open_;
};

const PatternIndex& patternIndex() {
  static const PatternIndex index;
  return index;
}

}  // namespace

std::span<const KnownForm> knownForms() { return kForms; }

MatchedLine matchLine(std::string_view line) {
  MatchedLine matched;
  const std::size_t stampBytes = timestampLength(line);
  if (stampBytes == 0 || line.size() <= stampBytes || line[stampBytes] != ' ') {
    return matched;
  }
  matched.entry = true;
  matched.stamp = line.substr(0, stampBytes);
  std::string_view text = line.substr(stampBytes + 1);
  matched.headline = text.empty() || text[0] != '\t';
  if (!matched.headline) text.remove_prefix(1);
  matched.text = text;
  matched.known = patternIndex().match(text, matched.headline, matched);
  return matched;
}

}  // namespace vorlo::fleetlogs
