#include "fleetreport/model/json_report.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <span>
#include <thread>

#include "fleetlogs/log_reader.h"

namespace vorlo::fleetreport {
namespace {

// Writes members, leaving out the empty ones when asked to.
class Members {
 public:
  Members(JsonWriter& json, bool leaveOutEmpty)
      : json_(json), leaveOut_(leaveOutEmpty) {}
  void text(std::string_view name, std::string_view value) {
    if (leaveOut_ && value.empty()) return;
    json_.key(name).text(value);
  }
  void number(std::string_view name, std::uint64_t value) {
    if (leaveOut_ && value == 0) return;
    json_.key(name).number(value);
  }
  void boolean(std::string_view name, bool value) {
    if (leaveOut_ && !value) return;
    json_.key(name).boolean(value);
  }

 private:
  JsonWriter& json_;
  bool leaveOut_;
};

// Left out empty, the run an integration was seen in is left out too when
// it is the till's last run: the page reads a missing one so.
void writeIntegration(JsonWriter& json,
                      const fleetlogs::IntegrationState& state,
                      const fleetlogs::Till& till, bool leaveOutEmpty) {
  json.open('{');
  Members members(json, leaveOutEmpty);
  members.text("name", state.name);
  members.text("version", state.version);
  members.text("outcome", fleetlogs::outcomeName(state.outcome));
  members.text("from", state.from);
  members.text("to", state.to);
  members.text("step", state.step);
  members.text("reason", state.reason);
  members.text("logsKept", state.logsKept);
  members.boolean("uninstalled", state.uninstalled);
  if (!leaveOutEmpty || !(state.seenIn == till.last.start)) {
    members.text("seenIn", state.seenIn.unpacked());
  }
  json.close('}');
}

void writeSummary(JsonWriter& json, const FleetModel& model) {
  const fleetlogs::Fleet& fleet = *model.fleet;
  const StatusCounts& counts = model.counts;
  json.open('{');
  json.key("tills").number(fleet.tills.size());
  json.key("ok").number(counts.ok);
  json.key("failed").number(counts.failed);
  json.key("incomplete").number(counts.incomplete);
  json.key("stale").number(counts.stale);
  json.key("staleClockAhead").number(counts.staleClockAhead);
  json.key("uninstalled").number(counts.uninstalled);
  json.key("runs").number(fleet.runs);
  json.key("linesRead").number(fleet.linesRead);
  json.key("unknownLines").number(fleet.unknownLines);
  json.key("unknownExamples").texts(fleet.unknownExamples);
  json.key("unreadable").texts(fleet.unreadable);
  json.key("notLogs").texts(fleet.notLogs);
  json.key("ownReports").texts(fleet.ownReports);
  json.key("duplicateRuns").number(fleet.duplicateRuns);
  json.key("unreadableStampRuns").number(counts.unreadableStampRuns);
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

void writeNights(JsonWriter& json, const FleetModel& model) {
  json.open('[');
  for (const NightRuns& night : model.nights) {
    json.open('{');
    json.key("night").text(night.night);
    json.key("ok").number(night.ok);
    json.key("failed").number(night.failed);
    json.key("incomplete").number(night.incomplete);
    json.close('}');
  }
  json.close(']');
}

void writeVersions(JsonWriter& json, const FleetModel& model) {
  json.open('[');
  for (const auto& spread : model.versions) {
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

void writeFailureGroups(JsonWriter& json, const FleetModel& model) {
  json.open('[');
  for (const FailureGroup& group : model.failureGroups) {
    json.open('{');
    json.key("integration").text(group.integration);
    json.key("step").text(group.step);
    json.key("reason").text(group.reason);
    json.key("tills").number(group.tills);
    json.close('}');
  }
  json.close(']');
}

// Whole hours as an integer, else hours with a fraction.
std::string hoursText(std::chrono::seconds duration) {
  if (duration.count() % 3600 == 0) {
    return std::to_string(duration.count() / 3600);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.4g",
                static_cast<double>(duration.count()) / 3600.0);
  return text;
}

// About the bytes of a till in the document.
constexpr std::size_t kTillBytesExpected = 2048;

// About the size of the document, so that it is written without growing:
// the tills' lines make most of it.
std::size_t expectedSize(const fleetlogs::Fleet& fleet) {
  std::size_t bytes = 4096;
  for (const auto& [host, till] : fleet.tills) {
    bytes += 512 + till.integrations.size() * 256 + till.earlier.size() * 64;
    bytes += till.lines.bytes() + till.lines.size() * 8;
  }
  return bytes;
}

// Writes the document into `out`.
void writeDocument(const FleetModel& model, std::string& out) {
  JsonWriter json(out);
  json.open('{');
  writeFleetMembers(json, model);
  json.key("tills").open('[');
  for (const TillFigures& till : model.tills) {
    writeTill(json, till, TillMembers::all, false);
  }
  json.close(']');
  json.close('}');
  out += '\n';
}

}  // namespace

void writeFleetMembers(JsonWriter& json, const FleetModel& model) {
  json.key("generatedAt").text(model.generatedAt);
  json.key("staleAfterHours").raw(hoursText(model.staleAfter));
  json.key("summary");
  writeSummary(json, model);
  json.key("coverage").open('{');
  json.key("night").text(model.coverage.night);
  json.key("ran").number(model.coverage.ran);
  json.key("tills").number(model.coverage.tills);
  json.close('}');
  json.key("failureGroups");
  writeFailureGroups(json, model);
  json.key("nights");
  writeNights(json, model);
  json.key("versions");
  writeVersions(json, model);
}

void writeTill(JsonWriter& json, const TillFigures& figures, TillMembers which,
               bool leaveOutEmpty) {
  const fleetlogs::Till& till = *figures.till;
  json.open('{');
  Members members(json, leaveOutEmpty);
  if (which != TillMembers::detail) {
    members.text("host", till.host);
    members.text("lastRun", till.last.start.unpacked());
    members.text("status", fleetlogs::statusName(till.status));
    members.text("reason", till.reason);
    members.text("source", till.source);
    members.boolean("interleaved", till.interleaved);
    members.number("clockAheadRuns", till.clockAheadRuns);
    members.text("clockAheadLatest", till.clockAheadLatest.unpacked());
    members.number("unreadableStampRuns", till.unreadableStampRuns);
    members.boolean("uninstalled", figures.uninstalled);
    if (!leaveOutEmpty || !figures.groups.empty()) {
      json.key("groups").open('[');
      for (const std::uint32_t group : figures.groups) json.number(group);
      json.close(']');
    }
    json.key("integrations").open('[');
    for (const auto& state : till.integrations) {
      writeIntegration(json, state, till, leaveOutEmpty);
    }
    json.close(']');
  }
  if (which != TillMembers::listing) {
    json.key("earlierRuns").open('[');
    for (const auto& run : till.earlier) {
      json.open('{');
      json.key("start").text(run.start.unpacked());
      json.key("status").text(runStatusName(run));
      json.close('}');
    }
    json.close(']');
    json.key("lines").open('[');
    for (const std::string_view line : till.lines) json.text(line);
    json.close(']');
    if (!leaveOutEmpty || !till.lineGaps.empty()) {
      json.key("lineGaps").open('[');
      for (const fleetlogs::LineGap& gap : till.lineGaps) {
        json.open('{');
        json.key("before").number(gap.before);
        json.key("lines").number(gap.lines);
        json.close('}');
      }
      json.close(']');
    }
  }
  json.close('}');
}

std::string fleetJson(const FleetModel& model) {
  std::string out;
  out.reserve(expectedSize(*model.fleet));
  writeDocument(model, out);
  return out;
}

void fleetJsonPieces(const FleetModel& model, std::size_t pieceBytes,
                     const JsonPieces& handOver) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  writeFleetMembers(json, model);
  json.key("tills").open('[');
  // The tills are written in batches of about a quarter of a piece, a few
  // at once on threads of their own, and handed over in order: the text of a
  // large fleet takes a few pieces of memory at a time.
  const std::size_t batchTills =
      std::max<std::size_t>(1, pieceBytes / 4 / kTillBytesExpected);
  const std::size_t atOnce =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  const std::span<const TillFigures> tills(model.tills);
  std::deque<std::future<std::string>> writing;
  const auto handOverOldest = [&] {
    handOver(writing.front().get());
    writing.pop_front();
  };
  handOver(std::move(out));
  for (std::size_t from = 0; from < tills.size(); from += batchTills) {
    const auto batch =
        tills.subspan(from, std::min(batchTills, tills.size() - from));
    writing.push_back(
        std::async(std::launch::async, [batch, first = from == 0] {
          std::string piece;
          if (!first) piece += ',';
          JsonWriter writer(piece);
          for (const TillFigures& till : batch) {
            writeTill(writer, till, TillMembers::all, false);
          }
          return piece;
        }));
    while (writing.size() > atOnce) handOverOldest();
  }
  while (!writing.empty()) handOverOldest();
  std::string end;
  JsonWriter closing(end);
  closing.close(']');
  closing.close('}');
  end += '\n';
  handOver(std::move(end));
}

}  // namespace vorlo::fleetreport
