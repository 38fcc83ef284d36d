#include "fleetreport/summary.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "common/utf8.h"
#include "fleetlogs/log_reader.h"

namespace vorlo::fleetreport {
namespace {

// Characters that reorder or hide the text around them on a terminal: the
// bidirectional controls and the zero-width characters.
bool hidesText(char32_t codePoint) {
  return codePoint == 0x061C || (codePoint >= 0x200B && codePoint <= 0x200F) ||
         (codePoint >= 0x202A && codePoint <= 0x202E) ||
         (codePoint >= 0x2060 && codePoint <= 0x2069) || codePoint == 0xFEFF;
}

void addLine(std::string& out, std::string_view text) {
  out += terminalLine(text, kSummaryColumns);
  out += '\n';
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The number of characters of valid UTF-8 `text`.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::string_view rest = text; !rest.empty(); ++count) {
    const auto decoded = decodeUtf8(rest);
    rest.remove_prefix(decoded ? decoded->length : 1);
  }
  return count;
}

// `text` made safe as terminalLine does, in lines of at most
// kSummaryColumns characters, each after `indent`, so that it is read whole;
// lines break between words where they can.
// The first line starts with `lead` instead (made safe and cut to the
// columns) when it is given: beside the text when no wider than `indent`,
// else on a line of its own.
void addWrapped(std::string& out, std::string_view indent,
                std::string_view text, std::string_view lead = {}) {
  const std::string safe = terminalLine(text, text.size());
  const std::size_t width = kSummaryColumns - indent.size();
  std::string line(indent);
  if (!lead.empty()) {
    const std::string shown = terminalLine(lead, kSummaryColumns);
    const std::size_t shownCharacters = characterCount(shown);
    if (shownCharacters > indent.size()) {
      out += shown.substr(0, shown.find_last_not_of(' ') + 1) + '\n';
    } else {
      line = shown + std::string(indent.size() - shownCharacters, ' ');
    }
  }
  // A line ends after the last space that fits, its words whole; a word
  // longer than a line is cut. The lines joined give the text back.
  std::string_view rest = safe;
  while (true) {
    std::size_t bytes = 0;
    std::size_t afterSpace = 0;
    for (std::size_t characters = 0; bytes < rest.size() && characters < width;
         ++characters) {
      const auto decoded = decodeUtf8(rest.substr(bytes));
      if (rest[bytes] == ' ') afterSpace = bytes + 1;
      bytes += decoded ? decoded->length : 1;
    }
    if (bytes == rest.size()) break;
    const std::size_t cut = afterSpace > 0 ? afterSpace : bytes;
    out += line + std::string(rest.substr(0, cut)) + '\n';
    rest.remove_prefix(cut);
    line = indent;
  }
  out += line + std::string(rest) + '\n';
}

// A list with a heading and its length, each item written by `addItem`,
// cut after `settings.listLimit` items with a count of the rest.
template <typename Item, typename AddItem>
void addCutList(std::string& out, std::string_view heading,
                const std::vector<Item>& items, const SummarySettings& settings,
                AddItem addItem) {
  if (items.empty()) return;
  addLine(out,
          std::string(heading) + " (" + std::to_string(items.size()) + "):");
  const std::size_t shown = std::min(items.size(), settings.listLimit);
  for (std::size_t i = 0; i < shown; ++i) addItem(out, items[i]);
  if (shown < items.size()) {
    std::string more =
        "  ... and " + std::to_string(items.size() - shown) + " more";
    if (!settings.wholeListIn.empty()) more += ": see " + settings.wholeListIn;
    addLine(out, more);
  }
}

// A list of one line per item, as `lineOf` writes it.
template <typename Item, typename LineOf>
void addCutLines(std::string& out, std::string_view heading,
                 const std::vector<Item>& items,
                 const SummarySettings& settings, LineOf lineOf) {
  addCutList(out, heading, items, settings,
             [&](std::string& list, const Item& item) {
               addLine(list, "  " + lineOf(item));
             });
}

// One list of tills: host, start of the last run and the reason, the
// reason whole, wrapped under its column.
void addTillList(std::string& out, std::string_view heading,
                 const std::vector<const fleetlogs::Till*>& tills,
                 const SummarySettings& settings) {
  const std::string reasonColumn(2 + 14 + 1 + 25 + 1, ' ');
  addCutList(out, heading, tills, settings,
             [&](std::string& list, const fleetlogs::Till* till) {
               const std::string when =
                   till->last.start.empty()
                       ? "-"
                       : std::string(till->last.start.unpacked().view());
               addWrapped(list, reasonColumn, till->reason,
                          "  " + padded(till->host, 14) + " " +
                              padded(when, 25) + " ");
             });
}

// The failures grouped by integration, step and reason, each reason whole.
void addFailureGroups(std::string& out, const FleetModel& model,
                      const SummarySettings& settings) {
  const std::vector<FailureGroup>& groups = model.failureGroups;
  if (groups.empty()) return;
  addLine(out, "Failures by integration, step and reason (" +
                   std::to_string(groups.size()) + "):");
  const std::size_t shown = std::min(groups.size(), settings.listLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    const FailureGroup& group = groups[i];
    std::string heading = "  " + std::to_string(group.tills) +
                          (group.tills == 1 ? " till   " : " tills  ") +
                          (group.integration.empty() ? "(outside integrations)"
                                                     : group.integration);
    if (!group.step.empty()) heading += "  step " + group.step;
    addLine(out, heading);
    addWrapped(out, "      ", group.reason.empty() ? "-" : group.reason);
  }
  if (shown < groups.size()) {
    std::string more =
        "  ... and " + std::to_string(groups.size() - shown) + " more groups";
    if (!settings.wholeListIn.empty()) more += ": see " + settings.wholeListIn;
    addLine(out, more);
  }
}

std::string stalenessText(std::chrono::seconds staleAfter) {
  const auto seconds = staleAfter.count();
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds) + "s";
}

void addVersions(std::string& out, const FleetModel& model) {
  const auto& spreads = model.versions;
  if (spreads.empty()) return;
  addLine(out, "Versions:");
  for (const auto& spread : spreads) {
    std::string line = "  " + padded(spread.name, 24);
    std::size_t listed = 0;
    for (const auto& [version, tills] : spread.versions) {
      std::string entry = " " + (version.empty() ? "(none)" : version) + " x" +
                          std::to_string(tills);
      const std::size_t left = spread.versions.size() - listed;
      // Room for this entry and, when more follow, for "+N more".
      const std::size_t reserve = left > 1 ? 12 : 0;
      if (line.size() + entry.size() + reserve > kSummaryColumns) {
        line += " +" + std::to_string(left) + " more";
        break;
      }
      line += entry;
      ++listed;
    }
    addLine(out, line);
  }
}

}  // namespace

std::string terminalLine(std::string_view text, std::size_t columns) {
  // Each character shown, as its bytes.
  std::vector<std::string_view> shown;
  std::size_t total = 0;
  for (std::string_view rest = text; !rest.empty(); ++total) {
    const auto decoded = decodeUtf8(rest);
    const std::size_t length = decoded ? decoded->length : 1;
    const bool printable =
        decoded && decoded->codePoint >= 0x20 && decoded->codePoint != 0x7F &&
        (decoded->codePoint < 0x80 || decoded->codePoint >= 0xA0) &&
        !hidesText(decoded->codePoint);
    if (shown.size() <= columns) {
      shown.push_back(printable ? rest.substr(0, length) : "?");
    }
    rest.remove_prefix(length);
  }
  const bool cut = total > columns;
  if (cut) shown.resize(columns >= 3 ? columns - 3 : 0);
  std::string out;
  for (const std::string_view character : shown) out += character;
  if (cut) out += "...";
  return out;
}

std::string terminalSummary(const FleetModel& model,
                            const SummarySettings& settings) {
  std::string out;
  const fleetlogs::Fleet& fleet = *model.fleet;
  const StatusCounts& counts = model.counts;
  addLine(out, "Fleet of " + std::to_string(fleet.tills.size()) + " tills at " +
                   model.generatedAt + " (stale after " +
                   stalenessText(model.staleAfter) + ")");
  addLine(out, "  ok " + std::to_string(counts.ok) + "   failed " +
                   std::to_string(counts.failed) + "   incomplete " +
                   std::to_string(counts.incomplete) + "   stale " +
                   std::to_string(counts.stale) +
                   (counts.staleClockAhead > 0
                        ? " (" + std::to_string(counts.staleClockAhead) +
                              " with a clock ahead)"
                        : std::string()) +
                   "   uninstalled " + std::to_string(counts.uninstalled));
  std::string reading = "  " + std::to_string(fleet.runs) + " runs, " +
                        std::to_string(fleet.linesRead) + " lines read";
  if (fleet.unknownLines > 0) {
    reading +=
        ", " + std::to_string(fleet.unknownLines) + " lines not understood";
  }
  addLine(out, reading);
  if (!model.coverage.night.empty()) {
    addLine(out, "  " + std::to_string(model.coverage.ran) + " of " +
                     std::to_string(model.coverage.tills) +
                     " tills ran in the night of " + model.coverage.night);
  }

  if (fleet.tills.empty()) {
    addLine(out, "No till read: no run log was found at the locations given");
  }
  if (!fleet.unreadable.empty()) {
    addLine(out,
            "Unreadable (" + std::to_string(fleet.unreadable.size()) + "):");
    for (const std::string& what : fleet.unreadable) {
      addWrapped(out, "  ", what);
    }
  }
  for (const std::string& notice : fleet.notices) addWrapped(out, "", notice);
  if (fleet.duplicateRuns > 0) {
    addLine(out, std::to_string(fleet.duplicateRuns) +
                     " runs were read more than once (the same till and "
                     "start in several files, or a location named twice); "
                     "each counts once");
  }
  addCutLines(out, "The report's own outputs, not read", fleet.ownReports,
              settings, [](const std::string& name) { return name; });
  addCutLines(out,
              std::to_string(counts.unreadableStampRuns) +
                  " runs start at a time that does not exist, not placed in "
                  "time; read from",
              fleet.unreadableStamps, settings,
              [](const std::string& what) { return what; });
  std::vector<const fleetlogs::Till*> ahead;
  for (const auto& [host, till] : fleet.tills) {
    if (till.clockAheadRuns > 0) ahead.push_back(&till);
  }
  addCutLines(out,
              "Clock ahead: runs that start after the reference time, never "
              "taken as the last",
              ahead, settings, [](const fleetlogs::Till* till) {
                return padded(till->host, 14) + " " +
                       std::to_string(till->clockAheadRuns) +
                       " runs, the latest at " +
                       std::string(till->clockAheadLatest.unpacked().view());
              });
  addCutLines(out, "Not run logs, skipped", fleet.notLogs, settings,
              [](const std::string& name) { return name; });

  std::vector<const fleetlogs::Till*> uninstalled, failed, incomplete, stale;
  for (const TillFigures& figures : model.tills) {
    const fleetlogs::Till* till = figures.till;
    if (figures.uninstalled) {
      uninstalled.push_back(till);
    } else if (till->status == fleetlogs::TillStatus::failed) {
      failed.push_back(till);
    } else if (till->status == fleetlogs::TillStatus::incomplete) {
      incomplete.push_back(till);
    } else if (till->status == fleetlogs::TillStatus::stale) {
      stale.push_back(till);
    }
  }
  addFailureGroups(out, model, settings);
  addTillList(out, "Integration left uninstalled", uninstalled, settings);
  addTillList(out, "Failed", failed, settings);
  addTillList(out, "Incomplete", incomplete, settings);
  addTillList(out, "Stale", stale, settings);

  if (!fleet.interleaved.empty()) {
    addLine(out,
            "Runs of several tills interleave in one file; give each till "
            "its own log file:");
    for (const auto& shared : fleet.interleaved) {
      std::string hosts;
      for (const std::string& host : shared.hosts) {
        hosts += (hosts.empty() ? "" : ", ") + host;
      }
      addLine(out, "  " + shared.source + ": " + hosts);
    }
  }
  addVersions(out, model);
  return out;
}

}  // namespace vorlo::fleetreport
