// Writes the fleet report page of a fleet given as a report document:
// render_page REPORT.json PAGE.html. The browser tests describe their fleets
// so (the tills as the -json document has them, with the reading's own
// counts in its summary); the page's figures are derived from those tills
// as the program derives them, not taken from the document.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "fleetreport/model/fleet_model.h"
#include "fleetreport/page/html_page.h"

namespace {

using Json = nlohmann::json;
using namespace vorlo;

std::string textOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string();
}

std::uint64_t numberOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned()
             ? found->get<std::uint64_t>()
             : 0;
}

std::vector<std::string> textsOf(const Json& object, const char* key) {
  std::vector<std::string> texts;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return texts;
  for (const Json& item : *found) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

fleetlogs::RunRecord runOf(std::string_view start, std::string_view status) {
  return {fleetlogs::PackedStamp(start), status == "ok" || status == "failed",
          status == "failed"};
}

fleetlogs::Outcome outcomeOf(std::string_view name) {
  for (const fleetlogs::Outcome outcome :
       {fleetlogs::Outcome::current, fleetlogs::Outcome::updated,
        fleetlogs::Outcome::failed, fleetlogs::Outcome::correctionFailed}) {
    if (fleetlogs::outcomeName(outcome) == name) return outcome;
  }
  return fleetlogs::Outcome::unknown;
}

fleetlogs::TillStatus statusOf(std::string_view name) {
  for (const fleetlogs::TillStatus status :
       {fleetlogs::TillStatus::failed, fleetlogs::TillStatus::incomplete,
        fleetlogs::TillStatus::stale}) {
    if (fleetlogs::statusName(status) == name) return status;
  }
  return fleetlogs::TillStatus::ok;
}

fleetlogs::Till tillOf(const Json& item, fleetlogs::TextPool& texts) {
  fleetlogs::Till till;
  till.host = textOf(item, "host");
  till.status = statusOf(textOf(item, "status"));
  till.reason = textOf(item, "reason");
  till.source = fleetlogs::PooledText(textOf(item, "source"));
  till.interleaved = item.value("interleaved", false);
  till.clockAheadRuns =
      static_cast<std::uint32_t>(numberOf(item, "clockAheadRuns"));
  till.clockAheadLatest = textOf(item, "clockAheadLatest");
  till.unreadableStampRuns =
      static_cast<std::uint32_t>(numberOf(item, "unreadableStampRuns"));
  const std::string last = textOf(item, "lastRun");
  if (!last.empty()) {
    const std::string_view ended =
        till.status == fleetlogs::TillStatus::incomplete ? "incomplete"
        : till.status == fleetlogs::TillStatus::failed   ? "failed"
                                                         : "ok";
    till.last = runOf(last, ended);
  }
  for (const Json& state : item.value("integrations", Json::array())) {
    fleetlogs::IntegrationState integration;
    integration.name = texts.intern(textOf(state, "name"));
    integration.version = texts.intern(textOf(state, "version"));
    integration.outcome = outcomeOf(textOf(state, "outcome"));
    integration.from = texts.intern(textOf(state, "from"));
    integration.to = texts.intern(textOf(state, "to"));
    integration.step = texts.intern(textOf(state, "step"));
    integration.reason = texts.intern(textOf(state, "reason"));
    integration.logsKept = texts.intern(textOf(state, "logsKept"));
    integration.uninstalled = state.value("uninstalled", false);
    // Without a run named, the last run checked it.
    const std::string seen = textOf(state, "seenIn");
    integration.seenIn = seen.empty() ? last : seen;
    till.integrations.push_back(integration);
  }
  for (const Json& run : item.value("earlierRuns", Json::array())) {
    till.earlier.push_back(runOf(textOf(run, "start"), textOf(run, "status")));
  }
  for (const std::string& line : textsOf(item, "lines")) {
    till.lines.push_back(line);
  }
  for (const Json& gap : item.value("lineGaps", Json::array())) {
    till.lineGaps.push_back(
        {static_cast<std::uint32_t>(numberOf(gap, "before")),
         static_cast<std::uint32_t>(numberOf(gap, "lines"))});
  }
  return till;
}

fleetlogs::Fleet fleetOf(const Json& document) {
  fleetlogs::Fleet fleet;
  const Json summary = document.value("summary", Json::object());
  fleet.runs = numberOf(summary, "runs");
  fleet.linesRead = numberOf(summary, "linesRead");
  fleet.unknownLines = numberOf(summary, "unknownLines");
  fleet.unknownExamples = textsOf(summary, "unknownExamples");
  fleet.unreadable = textsOf(summary, "unreadable");
  fleet.notLogs = textsOf(summary, "notLogs");
  fleet.ownReports = textsOf(summary, "ownReports");
  fleet.duplicateRuns = numberOf(summary, "duplicateRuns");
  fleet.unreadableStamps = textsOf(summary, "unreadableStamps");
  fleet.notices = textsOf(summary, "notices");
  for (const Json& shared : summary.value("interleaved", Json::array())) {
    fleet.interleaved.push_back(
        {textOf(shared, "source"), textsOf(shared, "hosts")});
  }
  std::size_t index = 0;
  for (const Json& item : document.value("tills", Json::array())) {
    fleetlogs::Till till = tillOf(item, *fleet.texts);
    // The fleet is keyed by host, as the reader keys it.
    std::string key = till.host;
    if (fleet.tills.contains(key)) key += '\n' + std::to_string(index);
    fleet.tills.emplace(std::move(key), std::move(till));
    ++index;
  }
  return fleet;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: render_page REPORT.json PAGE.html\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const Json document = Json::parse(in, nullptr, false);
  if (!document.is_object()) {
    std::fprintf(stderr, "%s is not a report document\n", argv[1]);
    return 1;
  }
  const fleetlogs::Fleet fleet = fleetOf(document);
  const double hours = document.value("staleAfterHours", 36.0);
  const fleetreport::FleetModel model = fleetreport::deriveModel(
      fleet, {textOf(document, "generatedAt"),
              std::chrono::seconds(static_cast<std::int64_t>(hours * 3600))});
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  fleetreport::writePage(model, [&](std::string piece) {
    out << piece;
    piece.clear();
    return piece;
  });
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
