#include "fleetlogs/run_builder.h"

#include <algorithm>

#include "common/utf8.h"

namespace vorlo::fleetlogs {
namespace {

// The name the installer update's check shares its text with: "Checking
// Installer for available updates..." is also the check of an integration
// named so, told apart by the entry that follows.
constexpr std::string_view kInstallerName = "Installer";

bool isPassEntry(Entry entry) {
  return entry == Entry::updateNotRequired ||
         entry == Entry::receivingBuildsFailed ||
         entry == Entry::alreadyInstalled ||
         entry == Entry::newerVersionAvailable;
}

// The version in "The required version (<name> <version>) ...": the name is
// known, and may itself hold spaces.
std::string_view versionAfterName(std::string_view nameAndVersion,
                                  std::string_view name) {
  if (nameAndVersion.size() > name.size() && nameAndVersion.starts_with(name) &&
      nameAndVersion[name.size()] == ' ') {
    return nameAndVersion.substr(name.size() + 1);
  }
  const std::size_t space = nameAndVersion.rfind(' ');
  return space == std::string_view::npos ? nameAndVersion
                                         : nameAndVersion.substr(space + 1);
}

// "... Error: <error> (<name> <version>)" split at the last " (<name> ":
// the error before it and the version after it (the closing parenthesis is
// no part of `filled`). Without that mark: all of it is the error.
struct ErrorAndVersion {
  std::string_view error;
  std::string_view version;
};

ErrorAndVersion splitAtName(std::string_view filled, std::string_view name) {
  std::string marker = " (";
  marker += name;
  marker += ' ';
  const std::size_t at = filled.rfind(marker);
  if (at == std::string_view::npos) return {filled, {}};
  return {filled.substr(0, at), filled.substr(at + marker.size())};
}

// All the text that filled the verbs of `matched`, from the first to the
// last, with the fixed pieces between them.
std::string_view spanOfArgs(const MatchedLine& matched) {
  if (matched.argCount == 0) return {};
  const std::string_view first = matched.args[0];
  const std::string_view last = matched.args[matched.argCount - 1];
  return {first.data(),
          static_cast<std::size_t>(last.data() + last.size() - first.data())};
}

}  // namespace

bool isOneLine(std::string_view text) {
  return text.size() <= kMaxLineBytes &&
         text.find_first_of("\r\n") == std::string_view::npos &&
         isValidUtf8(text);
}

std::string oneLine(std::string_view text) {
  if (isOneLine(text)) return std::string(text);
  std::string line = toValidUtf8(text.substr(0, kMaxLineBytes));
  // Replacement characters may have made it longer: cut again, before a
  // sequence's first byte.
  if (line.size() > kMaxLineBytes) {
    std::size_t cut = kMaxLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    line.resize(cut);
  }
  std::ranges::replace_if(
      line, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return line;
}

void makeOneLine(std::string& text) {
  if (!isOneLine(text)) text = oneLine(text);
}

std::string_view RunData::line(std::size_t i) const {
  const std::uint32_t from = i == 0 ? 0 : lineEnds[i - 1];
  return std::string_view(lineBytes).substr(from, lineEnds[i] - from);
}

void RunBuilder::begin(std::string_view host, std::string_view stamp,
                       std::int64_t startSeconds, std::string_view line) {
  // Host names key the fleet: the report's form of one is made here, so
  // that two names that would look alike stay one till.
  if (isValidUtf8(host) && host.find('\r') == std::string_view::npos &&
      host.size() <= kMaxLineBytes) {
    run_.host.assign(host);
  } else {
    run_.host = oneLine(host);
  }
  run_.start.assign(stamp);
  run_.startSeconds = startSeconds;
  run_.completed = false;
  run_.failed = false;
  run_.interleaved = false;
  run_.firstFailure.clear();
  run_.lastStep.clear();
  run_.lineBytes.clear();
  run_.lineEnds.clear();
  run_.lineGaps.clear();
  run_.integrationCount = 0;
  phase_ = Phase::installer;
  inReplacement_ = false;
  inCorrection_ = false;
  lastAction_.clear();
  keepLine(line);
}

void RunBuilder::keepLine(std::string_view line) {
  lineLeftOut_ = run_.lineEnds.size() >= kMaxRunLines;
  if (lineLeftOut_) {
    leftOut_ = line;
    const auto before = static_cast<std::uint32_t>(run_.lineEnds.size());
    if (run_.lineGaps.empty() || run_.lineGaps.back().before != before) {
      run_.lineGaps.push_back({before, 0});
    }
    ++run_.lineGaps.back().lines;
    return;
  }
  run_.lineBytes.append(line.substr(0, kMaxLineBytes));
  run_.lineEnds.push_back(static_cast<std::uint32_t>(run_.lineBytes.size()));
}

void RunBuilder::keepEnding() {
  if (!lineLeftOut_ || run_.lineEnds.size() >= kMaxRunLines + kMaxEndingLines) {
    return;
  }
  lineLeftOut_ = false;
  // The line was counted in the gap before it.
  LineGap& gap = run_.lineGaps.back();
  if (--gap.lines == 0) run_.lineGaps.pop_back();
  run_.lineBytes.append(leftOut_.substr(0, kMaxLineBytes));
  run_.lineEnds.push_back(static_cast<std::uint32_t>(run_.lineBytes.size()));
}

RunIntegration& RunBuilder::openIntegration(std::string_view name) {
  // A name checked again in the same run (a correction after its check)
  // goes on where it was.
  for (std::size_t i = 0; i < run_.integrationCount; ++i) {
    if (run_.integrations[i].name == name) {
      std::rotate(
          run_.integrations.begin() + static_cast<std::ptrdiff_t>(i),
          run_.integrations.begin() + static_cast<std::ptrdiff_t>(i) + 1,
          run_.integrations.begin() +
              static_cast<std::ptrdiff_t>(run_.integrationCount));
      return run_.integrations[run_.integrationCount - 1];
    }
  }
  if (run_.integrationCount == run_.integrations.size()) {
    run_.integrations.emplace_back();
  }
  RunIntegration& integration = run_.integrations[run_.integrationCount++];
  integration.name.assign(name);
  integration.versionKnown = false;
  integration.version.clear();
  integration.outcome = Outcome::unknown;
  integration.from.clear();
  integration.to.clear();
  integration.step.clear();
  integration.reason.clear();
  integration.logsKept.clear();
  integration.removed = false;
  integration.installed = false;
  return integration;
}

RunIntegration* RunBuilder::current() {
  if (phase_ != Phase::integrations || run_.integrationCount == 0) {
    return nullptr;
  }
  return &run_.integrations[run_.integrationCount - 1];
}

void RunBuilder::fail(std::string_view what, std::string_view detail) {
  keepEnding();
  run_.failed = true;
  if (!run_.firstFailure.empty()) return;
  run_.firstFailure.assign(what);
  run_.firstFailure += ": ";
  run_.firstFailure += detail;
}

void RunBuilder::failIntegration(RunIntegration& integration, Outcome outcome,
                                 std::string_view step, std::string_view reason,
                                 std::string_view summary) {
  // The first failure of an integration is its cause; the update pass
  // repeats it afterwards in its own words.
  if (integration.outcome != Outcome::failed &&
      integration.outcome != Outcome::correctionFailed) {
    integration.outcome = outcome;
    integration.step.assign(step);
    integration.reason.assign(reason);
  }
  std::string detail(summary);
  detail += reason;
  fail(integration.name, detail);
}

bool RunBuilder::add(std::string_view line, const MatchedLine& matched) {
  keepLine(line);
  if (matched.headline) {
    if (matched.form == Entry::installerVersion && phase_ == Phase::installer) {
      phase_ = Phase::list;
    }
    return true;
  }
  const auto arg = [&matched](std::size_t i) {
    return i < matched.argCount ? matched.args[i] : std::string_view();
  };
  Entry entry = matched.form;
  if (phase_ == Phase::installerUpdate && isPassEntry(entry)) {
    phase_ = Phase::integrations;
    openIntegration(kInstallerName);
  }

  switch (entry) {
    case Entry::unexpectedFailure:
      fail("unexpected failure", arg(0));
      return true;
    case Entry::installerError:
    case Entry::noUpdates:
    case Entry::verbatim:
      // An outside text stands alone only where the run ends with it: the
      // installer's error, the update list's error, or the installer's
      // answer to its update.
      if (phase_ == Phase::installer) {
        fail("installer", matched.text);
        return true;
      }
      if (phase_ == Phase::list) {
        fail("update list", matched.text);
        return true;
      }
      return phase_ == Phase::installerUpdate;
    case Entry::creatingExampleFailed:
    case Entry::encodingExampleFailed:
      fail("example update file", matched.text);
      return true;
    case Entry::checkingInstaller:
      phase_ = Phase::installerUpdate;
      return true;
    case Entry::installerUpdateFailed:
      fail("installer update", arg(0));
      return true;
    case Entry::checkingForUpdates:
      phase_ = Phase::integrations;
      inReplacement_ = false;
      inCorrection_ = false;
      lastAction_.clear();
      openIntegration(arg(0));
      return true;
    case Entry::correctionStarted:
      phase_ = Phase::integrations;
      inReplacement_ = false;
      inCorrection_ = true;
      lastAction_.clear();
      openIntegration(arg(0));
      return true;
    default:
      break;
  }

  RunIntegration* integration = current();
  if (integration == nullptr) {
    // Entries of an integration before any check names one; the run log
    // notes (log file, nothing installed) carry no state.
    return entry == Entry::noIntegrationsInstalled ||
           entry == Entry::requestedNotInstalled ||
           entry == Entry::creatingLogFileFailed ||
           entry == Entry::writingLogFileFailed;
  }
  RunIntegration& in = *integration;
  switch (entry) {
    case Entry::updateNotRequired:
      // Neither an installed nor a requested version: nothing to report.
      in.outcome = Outcome::current;
      return true;
    case Entry::receivingBuildsFailed: {
      // The version asked for stands in the line, also when it is the one
      // that does not exist.
      const auto [error, asked] = splitAtName(spanOfArgs(matched), in.name);
      in.to.assign(asked);
      failIntegration(in, Outcome::failed, "list", error,
                      "builds not received: ");
      return true;
    }
    case Entry::alreadyInstalled:
      in.outcome = Outcome::current;
      in.versionKnown = true;
      in.version.assign(versionAfterName(spanOfArgs(matched), in.name));
      return true;
    case Entry::newerVersionAvailable:
      in.from.assign(arg(0));
      in.to.assign(arg(1));
      in.versionKnown = true;
      in.version.assign(arg(0));
      return true;
    case Entry::replacementStarted:
      inReplacement_ = true;
      return true;
    case Entry::processingAction:
      lastAction_.assign(arg(0));
      return true;
    case Entry::actionSucceeded:
      if (inReplacement_ && arg(0) == "remove") in.removed = true;
      if (inReplacement_ && arg(0) == "install") {
        // The new build is on the till now, whatever happens after.
        in.installed = true;
        if (!in.to.empty()) {
          in.versionKnown = true;
          in.version = in.to;
        }
      }
      return true;
    case Entry::replacementActionFailed:
    case Entry::replacementActionAborted:
      failIntegration(in, Outcome::failed, arg(0), arg(1),
                      "[" + std::string(arg(0)) + "] action failed: ");
      return true;
    case Entry::actionFailed:
      if (inCorrection_) {
        failIntegration(in, Outcome::correctionFailed, arg(0), arg(1),
                        "correction failed at [" + std::string(arg(0)) + "]: ");
      } else {
        // "config/save" of a replacement: the replacement goes on, but the
        // configuration did not come across.
        fail(in.name, "[" + std::string(arg(0)) +
                          "] action failed: " + std::string(arg(1)));
        if (in.step.empty()) {
          in.step.assign(arg(0));
          in.reason.assign(arg(1));
        }
      }
      return true;
    case Entry::logsRestoreFailed:
      fail(in.name, "logs not restored: " + std::string(arg(0)));
      if (in.step.empty()) {
        in.step = "restore logs";
        in.reason.assign(arg(0));
      }
      return true;
    case Entry::logsKept:
      in.logsKept.assign(arg(0));
      return true;
    case Entry::updatingFailed:
      failIntegration(in, Outcome::failed, "update", arg(0), "update failed: ");
      return true;
    case Entry::versionInstalled:
      in.outcome = Outcome::updated;
      in.to.assign(arg(0));
      in.versionKnown = true;
      in.version.assign(arg(0));
      inReplacement_ = false;
      return true;
    case Entry::configParseFailed:
      failIntegration(in, Outcome::correctionFailed, "config.json", arg(0),
                      "correction failed, config.json not read: ");
      return true;
    case Entry::correctionActionAborted:
      failIntegration(in, Outcome::correctionFailed, arg(0), arg(1),
                      "correction failed at [" + std::string(arg(0)) + "]: ");
      return true;
    case Entry::correctionCompleted:
      inCorrection_ = false;
      return true;
    case Entry::applyingCorrections:
    case Entry::temporaryDirectoryFailed:
    case Entry::logsBackupFailed:
    case Entry::logsSaved:
    case Entry::logsRestored:
    case Entry::noIntegrationsInstalled:
    case Entry::requestedNotInstalled:
    case Entry::creatingLogFileFailed:
    case Entry::writingLogFileFailed:
      return true;
    default:
      // An outside text inside an integration's entries is no entry of this
      // updater.
      return false;
  }
}

void RunBuilder::finishIntegrations() {
  for (std::size_t i = 0; i < run_.integrationCount; ++i) {
    RunIntegration& in = run_.integrations[i];
    // Removed and never installed again: no version is left on the till.
    if (in.removed && !in.installed) {
      in.versionKnown = true;
      in.version.clear();
    }
  }
}

void RunBuilder::complete(std::string_view line) {
  keepLine(line);
  keepEnding();
  run_.completed = true;
  finishIntegrations();
}

void RunBuilder::cutOff() {
  run_.completed = false;
  if (RunIntegration* in = current()) {
    // Cut off between remove and install: the integration is gone, and
    // the step it was at is what failed.
    if (in->removed && !in->installed && in->step.empty()) {
      in->step = lastAction_.empty() ? std::string("remove") : lastAction_;
      in->reason = "the run was cut off";
    }
    run_.lastStep = in->name;
    if (!lastAction_.empty()) {
      run_.lastStep += " [";
      run_.lastStep += lastAction_;
      run_.lastStep += ']';
    }
  }
  finishIntegrations();
}

void RunBuilder::markInterleaved() {
  run_.interleaved = true;
  run_.failed = false;
  run_.firstFailure.clear();
  run_.lastStep.clear();
  run_.integrationCount = 0;
  run_.lineGaps.clear();
  if (!run_.lineEnds.empty()) {
    run_.lineBytes.resize(run_.lineEnds.front());
    run_.lineEnds.resize(1);
  }
}

}  // namespace vorlo::fleetlogs
