/*
 * Writes the fleet as one JSON document. writeDocument fixes the order of the parts, with the
 * tills last, and the helpers each write one value through the same JsonWriter. fleetJson builds
 * the document in one string; fleetJsonPieces runs the same code but hands the string over between
 * tills and goes on in a new one, so both give the same text. runStatusName and nightOf offer
 * callers the run names and nights that the document itself uses.
 */
#include "fleet/json_report.h"

#include <array>
#include <cstdio>
#include <map>
#include <optional>

#include "common/timestamp.h"
#include "fleet/fleet_views.h"
#include "report/log_reader.h"
#include "wire/json_writer.h"

namespace vorlo::fleet {
namespace {

// How a run ended.
enum class RunEnd { ok, failed, incomplete };
// Has to equal the number of RunEnd enumerators, whose values index the tallies in writeNights.
constexpr std::size_t kRunEnds = 3;

RunEnd runEndOf(const report::RunRecord& run) {
  // Tested before `failed`, so a run that was cut off after a failure counts as incomplete.
  if (!run.completed) return RunEnd::incomplete;
  return run.failed ? RunEnd::failed : RunEnd::ok;
}

std::string_view runEndName(RunEnd end) {
  switch (end) {
    case RunEnd::ok:
      return "ok";
    case RunEnd::failed:
      return "failed";
    case RunEnd::incomplete:
      return "incomplete";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so that a
  // compiler can warn about a new one.
  return "incomplete";
}

void writeIntegration(JsonWriter& json, const report::IntegrationState& state) {
  json.open('{');
  json.key("name").text(state.name);
  json.key("version").text(state.version);
  json.key("outcome").text(report::outcomeName(state.outcome));
  json.key("from").text(state.from);
  json.key("to").text(state.to);
  json.key("step").text(state.step);
  json.key("reason").text(state.reason);
  json.key("logsKept").text(state.logsKept);
  json.key("uninstalled").boolean(state.uninstalled);
  json.close('}');
}

void writeTill(JsonWriter& json, const report::Till& till) {
  json.open('{');
  json.key("host").text(till.host);
  json.key("lastRun").text(till.last.start);
  // The till's status can be stale, while the runs under earlierRuns are only ok, failed or
  // incomplete.
  json.key("status").text(report::statusName(till.status));
  json.key("reason").text(till.reason);
  json.key("source").text(till.source);
  json.key("interleaved").boolean(till.interleaved);
  json.key("clockAheadRuns").number(till.clockAheadRuns);
  json.key("clockAheadLatest").text(till.clockAheadLatest);
  json.key("unreadableStampRuns").number(till.unreadableStampRuns);
  json.key("integrations").open('[');
  for (const auto& state : till.integrations) writeIntegration(json, state);
  json.close(']');
  json.key("earlierRuns").open('[');
  for (const auto& run : till.earlier) {
    json.open('{');
    json.key("start").text(run.start);
    json.key("status").text(runStatusName(run));
    json.close('}');
  }
  json.close(']');
  json.key("lines").texts(till.lines);
  json.close('}');
}

void writeSummary(JsonWriter& json, const report::Fleet& fleet,
                  const StatusCounts& counts) {
  json.open('{');
  json.key("tills").number(fleet.tills.size());
  json.key("ok").number(counts.ok);
  json.key("failed").number(counts.failed);
  json.key("incomplete").number(counts.incomplete);
  json.key("stale").number(counts.stale);
  json.key("uninstalled").number(counts.uninstalled);
  json.key("runs").number(fleet.runs);
  json.key("linesRead").number(fleet.linesRead);
  json.key("unknownLines").number(fleet.unknownLines);
  json.key("unknownExamples").texts(fleet.unknownExamples);
  json.key("unreadable").texts(fleet.unreadable);
  json.key("notLogs").texts(fleet.notLogs);
  json.key("ownReports").texts(fleet.ownReports);
  json.key("duplicateRuns").number(fleet.duplicateRuns);
  json.key("unreadableStamps").texts(fleet.unreadableStamps);
  json.key("notices").texts(fleet.notices);
  json.key("interleaved").open('[');
  for (const auto& shared : fleet.interleaved) {
    json.open('{');
    json.key("source").text(shared.source);
    json.key("hosts").texts(shared.hosts);
    json.close('}');
  }
  json.close(']');
  json.close('}');
}

// Hinnant's civil_from_days: the date of a day count from 1970-01-01.
std::string dateOfDay(std::int64_t days) {
  // Moves the start of the count to 0000-03-01. With years that begin in March the leap day comes
  // last, so the month lengths follow one formula. Day 0 becomes 719468: era 4, day 135080 of the
  // era, year 369 of it, day 306 of that year, which is month index 10 and day 1, so 1970-01-01.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
  // shifted first to round down.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the added 1.
  const std::int64_t year =
      static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u",
                static_cast<long long>(year), month, day);
  return text;
}

// The night a run started in: its local date, taken at noon, as a day
// count from 1970-01-01; nothing when the time stamp cannot be read.
std::optional<std::int64_t> nightDayOf(std::string_view start) {
  const auto parsed = parseTimestamp(start);
  if (!parsed) return std::nullopt;
  // Taking off twelve hours puts an evening and the morning after it on one date: runs at 23:00 on
  // January 1 and at 02:00 on January 2 both fall in the night of January 1.
  const std::int64_t local =
      parsed->unixSeconds + parsed->utcOffsetSeconds - 12LL * 3600;
  // Rounds down for times before 1970 too: -1 gives day -1, where plain division would give 0.
  return (local >= 0 ? local : local - 86399) / 86400;
}

void writeNights(JsonWriter& json, const report::Fleet& fleet) {
  // night -> runs by how they ended
  std::map<std::int64_t, std::array<std::uint64_t, kRunEnds>> nights;
  // A run whose start cannot be read belongs to no night and is left out of the tallies.
  const auto count = [&](const report::RunRecord& run) {
    const auto night = nightDayOf(run.start);
    if (!night) return;
    // A night seen for the first time starts with all its counts at zero. Nights without runs get
    // no entry.
    ++nights[*night][static_cast<std::size_t>(runEndOf(run))];
  };
  for (const auto& [host, till] : fleet.tills) {
    count(till.last);
    for (const auto& run : till.earlier) count(run);
  }
  json.open('[');
  for (const auto& [night, tally] : nights) {
    json.open('{');
    json.key("night").text(dateOfDay(night));
    for (const RunEnd end : {RunEnd::ok, RunEnd::failed, RunEnd::incomplete}) {
      json.key(runEndName(end)).number(tally[static_cast<std::size_t>(end)]);
    }
    json.close('}');
  }
  json.close(']');
}

void writeVersions(JsonWriter& json, const report::Fleet& fleet) {
  json.open('[');
  for (const auto& spread : versionSpread(fleet)) {
    json.open('{');
    json.key("name").text(spread.name);
    json.key("versions").open('[');
    for (const auto& [version, tills] : spread.versions) {
      json.open('{');
      json.key("version").text(version);
      json.key("tills").number(tills);
      json.close('}');
    }
    json.close(']');
    json.close('}');
  }
  json.close(']');
}

// Whole hours as an integer, else hours with a fraction.
std::string hoursText(std::chrono::seconds duration) {
  // Whole hours take this path because %.4g keeps four digits only: 87600 would come out as
  // 8.76e+04. Other durations are rounded, so 5400 seconds give 1.5 and 6000 seconds give 1.667.
  // The text goes into the document raw, so it has to be a valid JSON number.
  if (duration.count() % 3600 == 0) {
    return std::to_string(duration.count() / 3600);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.4g",
                static_cast<double>(duration.count()) / 3600.0);
  return text;
}

// About the size of the document, so that it is written without growing:
// the tills' lines make most of it.
std::size_t expectedSize(const report::Fleet& fleet) {
  // An estimate only: too low a figure costs a reallocation, not correctness. One till with two
  // integrations, one earlier run and ten lines of 100 bytes gives 4096 + 512 + 512 + 64 + 1080 =
  // 6264.
  std::size_t bytes = 4096;
  for (const auto& [host, till] : fleet.tills) {
    bytes += 512 + till.integrations.size() * 256 + till.earlier.size() * 64;
    for (const std::string& line : till.lines) bytes += line.size() + 8;
  }
  return bytes;
}

}  // namespace

std::string nightOf(std::string_view start) {
  const auto night = nightDayOf(start);
  // A start that cannot be read gives an empty string.
  return night ? dateOfDay(*night) : std::string();
}

std::string_view runStatusName(const report::RunRecord& run) {
  return runEndName(runEndOf(run));
}

namespace {

// Writes the document into `out`; `tillWritten` is called after each till,
// where the document may be cut.
void writeDocument(const report::Fleet& fleet, const ReportSettings& settings,
                   std::string& out, const std::function<void()>& tillWritten) {
  // The writer works on the caller's `out` itself, so `tillWritten` may empty or replace its
  // content between tills.
  JsonWriter json(out);
  json.open('{');
  json.key("generatedAt").text(settings.generatedAt);
  json.key("staleAfterHours").raw(hoursText(settings.staleAfter));
  json.key("summary");
  writeSummary(json, fleet, countStatuses(fleet));
  json.key("nights");
  writeNights(json, fleet);
  json.key("versions");
  writeVersions(json, fleet);
  json.key("tills").open('[');
  for (const report::Till* till : tillsByUrgency(fleet)) {
    writeTill(json, *till);
    // The first call comes after the summary, nights, versions and first till, so these stay
    // together in the first piece whatever their size.
    tillWritten();
  }
  json.close(']');
  json.close('}');
  out += '\n';
}

}  // namespace

std::string fleetJson(const report::Fleet& fleet,
                      const ReportSettings& settings) {
  std::string out;
  out.reserve(expectedSize(fleet));
  writeDocument(fleet, settings, out, [] {});
  return out;
}

void fleetJsonPieces(const report::Fleet& fleet, const ReportSettings& settings,
                     std::size_t pieceBytes, const JsonPieces& handOver) {
  std::string out;
  // Cuts come only after a whole till, so a piece can exceed `pieceBytes`. The extra quarter
  // leaves room for the till that crosses the limit: pieces of 1 MiB get a buffer of 1.25 MiB.
  out.reserve(pieceBytes + pieceBytes / 4);
  writeDocument(fleet, settings, out, [&] {
    if (out.size() < pieceBytes) return;
    // The string that comes back becomes the next buffer. It has to be empty, since whatever it
    // held would go out again with the next piece.
    out = handOver(std::move(out));
    out.reserve(pieceBytes + pieceBytes / 4);
  });
  // The closing brackets and the newline follow the last cut, so the rest goes out here even when
  // it is short. The buffer returned for it is dropped.
  if (!out.empty()) handOver(std::move(out));
}

}  // namespace vorlo::fleet
