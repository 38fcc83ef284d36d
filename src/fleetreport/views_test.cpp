// The views of one small fleet: JSON document, CSV, terminal summary and
// exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fleetlogs/log_reader.h"
#include "fleetlogs_test_support.h"
#include "fleetreport/csv_report.h"
#include "fleetreport/fleet_report.h"
#include "fleetreport/model/fleet_model.h"
#include "fleetreport/model/json_report.h"
#include "fleetreport/summary.h"

namespace vorlo::fleetreport {
namespace {

using fleetlogs::Outcome;
using fleetlogs::TillStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A till made by hand, read from the log of its name.
fleetlogs::Till till(std::string host, TillStatus status, std::string start,
                     std::string reason = "") {
  fleetlogs::Till t = test::madeTill(std::move(host), status, std::move(start),
                                     std::move(reason));
  t.source = fleetlogs::PooledText("/logs/" + t.host + ".log");
  return t;
}

// Four tills, one of each status; the failed one lost pay-gateway.
fleetlogs::Fleet smallFleet() {
  fleetlogs::Fleet fleet;
  auto ok = till("POS-02", TillStatus::ok, "2026-12-14T03:00:00+01:00");
  auto updated = test::madeIntegration("tarko", "v1.1.0", Outcome::updated);
  updated.from = "v1.0.0";
  updated.to = "v1.1.0";
  ok.integrations = {
      test::madeIntegration("pay-gateway", "v2.4.1", Outcome::current),
      updated};
  ok.earlier = {
      {fleetlogs::PackedStamp("2026-12-13T03:00:00+01:00"), true, true}};
  ok.clockAheadRuns = 2;
  ok.clockAheadLatest = "9999-12-31T23:59:59Z";
  auto failed = till("POS-01", TillStatus::failed, "2026-12-14T02:30:00+01:00",
                     "pay-gateway: [download] action failed: 404");
  auto lost = test::madeIntegration("pay-gateway", "", Outcome::failed);
  lost.from = "v2.4.0";
  lost.to = "v2.4.1";
  lost.step = "download";
  lost.reason = "=HYPERLINK(\"x\"), 404";
  lost.logsKept = "C:\\Vorlo\\vorlo_installer_updater_temp_1";
  lost.uninstalled = true;
  failed.integrations = {lost};
  failed.lines = {
      "2026-12-14T02:30:00+01:00 Starting update process on host "
      "POS-01..."};
  fleet.tills.emplace("POS-01", failed);
  fleet.tills.emplace("POS-02", ok);
  fleet.tills.emplace("POS-03", till("POS-03", TillStatus::incomplete,
                                     "2026-12-14T01:00:00+01:00", "cut off"));
  fleet.tills.emplace("POS<04>", till("POS<04>", TillStatus::stale,
                                      "2026-12-10T03:00:00+01:00", "no run"));
  fleet.runs = 5;
  fleet.linesRead = 60;
  fleet.unknownLines = 1;
  fleet.unknownExamples = {"garbage"};
  fleet.notLogs = {"/logs/readme.txt"};
  fleet.interleaved = {{"/logs/shared.log", {"POS-08", "POS-09"}}};
  fleet.ownReports = {"/logs/fleet.json"};
  fleet.duplicateRuns = 3;
  fleet.unreadableStamps = {"/logs/POS-07.log: 2026-02-30T03:00:00Z (POS-07)"};
  fleet.notices = {"/logs: 1 subfolder skipped"};
  return fleet;
}

const ModelSettings kSettings{"2026-12-14T07:00:00+01:00",
                              std::chrono::hours(36)};

// The model of `fleet`; both are kept for as long as the test runs.
const FleetModel& modelOf(fleetlogs::Fleet fleet,
                          const ModelSettings& settings = kSettings) {
  static std::deque<fleetlogs::Fleet> fleets;
  static std::deque<FleetModel> models;
  // An integration that names no run was checked by the till's last one.
  for (auto& [host, till] : fleet.tills) {
    for (auto& state : till.integrations) {
      if (state.seenIn.empty()) state.seenIn = till.last.start;
    }
  }
  fleets.push_back(std::move(fleet));
  return models.emplace_back(deriveModel(fleets.back(), settings));
}

SummarySettings summarySettings() { return {}; }

TEST(FleetJson, DocumentHoldsSummaryNightsVersionsAndUrgentTillsFirst) {
  const std::string text = fleetJson(modelOf(smallFleet()));
  EXPECT_EQ(text.find('<'), std::string::npos) << "closes a script element";
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_THAT(
      keys, ElementsAre("generatedAt", "staleAfterHours", "summary", "coverage",
                        "failureGroups", "nights", "versions", "tills"));
  EXPECT_EQ(doc["generatedAt"], kSettings.generatedAt);
  EXPECT_EQ(doc["staleAfterHours"], 36);
  const auto& summary = doc["summary"];
  EXPECT_EQ(summary["tills"], 4);
  for (const char* status : {"ok", "failed", "incomplete", "stale"}) {
    EXPECT_EQ(summary[status], 1) << status;
  }
  EXPECT_EQ(summary["uninstalled"], 1);
  EXPECT_EQ(summary["runs"], 5);
  EXPECT_EQ(summary["interleaved"][0]["hosts"][1], "POS-09");
  EXPECT_EQ(summary["notLogs"][0], "/logs/readme.txt");
  EXPECT_EQ(summary["ownReports"][0], "/logs/fleet.json");
  EXPECT_EQ(summary["duplicateRuns"], 3);
  EXPECT_EQ(summary["unreadableStamps"].size(), 1U);
  EXPECT_EQ(summary["notices"][0], "/logs: 1 subfolder skipped");

  // Nights: 2026-12-14T03:00 belongs to the night of the 13th.
  EXPECT_EQ(doc["nights"], nlohmann::ordered_json::parse(R"([
    {"night":"2026-12-09","ok":1,"failed":0,"incomplete":0},
    {"night":"2026-12-12","ok":0,"failed":1,"incomplete":0},
    {"night":"2026-12-13","ok":1,"failed":1,"incomplete":1}])"));
  EXPECT_EQ(doc["versions"], nlohmann::ordered_json::parse(R"([
    {"name":"pay-gateway","versions":[{"version":"","tills":1},
                                      {"version":"v2.4.1","tills":1}]},
    {"name":"tarko","versions":[{"version":"v1.1.0","tills":1}]}])"));

  std::vector<std::string> order;
  for (const auto& t : doc["tills"]) order.push_back(t["host"]);
  EXPECT_THAT(order, ElementsAre("POS-01", "POS-03", "POS<04>", "POS-02"));
  const auto& first = doc["tills"][0];
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["integrations"][0]["step"], "download");
  EXPECT_EQ(first["integrations"][0]["uninstalled"], true);
  EXPECT_EQ(first["integrations"][0]["logsKept"],
            "C:\\Vorlo\\vorlo_installer_updater_temp_1");
  EXPECT_EQ(doc["tills"][3]["earlierRuns"][0]["status"], "failed");
  EXPECT_EQ(doc["tills"][3]["clockAheadRuns"], 2);
  EXPECT_EQ(doc["tills"][3]["clockAheadLatest"], "9999-12-31T23:59:59Z");
  EXPECT_EQ(doc["tills"][3]["unreadableStampRuns"], 0);
}

// The document written in pieces, its tills on several threads at once, is
// the same as the document written whole.
TEST(FleetJson, PiecesMakeTheSameDocumentWhateverTheirSize) {
  fleetlogs::Fleet fleet;
  for (int i = 0; i < 300; ++i) {
    const std::string host = "POS-" + std::to_string(1000 + i);
    const bool failed = i % 7 == 0;
    auto t = till(host, failed ? TillStatus::failed : TillStatus::ok,
                  "2026-12-14T03:00:00+01:00", failed ? "refused" : "");
    t.integrations = {test::madeIntegration(
        "pay-gateway", "v2.4." + std::to_string(i % 3), Outcome::current)};
    fleet.tills.emplace(host, t);
  }
  const FleetModel& model = modelOf(fleet);
  const std::string whole = fleetJson(model);
  for (const std::size_t pieceBytes :
       {std::size_t{1}, std::size_t{64} * 1024, std::size_t{1} << 20}) {
    std::string joined;
    fleetJsonPieces(model, pieceBytes, [&](std::string piece) {
      joined += piece;
      return std::string();
    });
    EXPECT_EQ(joined, whole) << pieceBytes;
  }
}

TEST(FleetCsv, OneRowPerTillAndIntegrationSafeForSpreadsheets) {
  const std::string csv = fleetCsv(modelOf(smallFleet()));
  std::vector<std::string> rows;
  std::istringstream lines(csv);
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  ASSERT_EQ(rows.size(), 6U);
  EXPECT_EQ(rows[0],
            "host,lastRun,status,integration,version,outcome,from,to,step,"
            "reason,logsKept,uninstalled,seenIn\r");
  EXPECT_EQ(rows[1],
            "POS-01,2026-12-14T02:30:00+01:00,failed,pay-gateway,,failed,"
            "v2.4.0,v2.4.1,download,\"'=HYPERLINK(\"\"x\"\"), 404\","
            "C:\\Vorlo\\vorlo_installer_updater_temp_1,true,"
            "2026-12-14T02:30:00+01:00\r");
  EXPECT_EQ(rows[2],
            "POS-03,2026-12-14T01:00:00+01:00,incomplete,,,,,,,cut off,,,\r");
  EXPECT_THAT(rows[5], HasSubstr("POS-02,2026-12-14T03:00:00+01:00,ok,tarko,"
                                 "v1.1.0,updated,v1.0.0,v1.1.0,,,,false"));
  for (const auto& [cell, shown] :
       std::vector<std::pair<std::string, std::string>>{
           {"plain", "plain"},
           {"-1+2", "'-1+2"},
           {"@SUM(A1)", "'@SUM(A1)"},
           {"+x", "'+x"},
           {"a\nb", "\"a\nb\""},
           {"\tcmd", "'\tcmd"},
           {"\rcmd", "\"'\rcmd\""},
           {std::string("n\0ul\0", 6), "nul"},
           {"bad\xff", "bad\xEF\xBF\xBD"}}) {
    EXPECT_EQ(csvCell(cell), shown) << cell;
  }
}

TEST(FleetSummary, ListsUrgentTillsAndVersionsWithinOneHundredColumns) {
  fleetlogs::Fleet fleet = smallFleet();
  fleet.tills.at("POS-03").reason =
      "reason with \x1b[31mescape\x1b[0m and a very long tail " +
      std::string(200, 'x');
  const std::string text = terminalSummary(modelOf(fleet), summarySettings());
  EXPECT_THAT(text, HasSubstr("Fleet of 4 tills at 2026-12-14T07:00:00+01:00 "
                              "(stale after 36h)\n"
                              "  ok 1   failed 1   incomplete 1   stale 1   "
                              "uninstalled 1\n"));
  const auto at = [&](const char* piece) { return text.find(piece); };
  EXPECT_LT(at("Integration left uninstalled (1):\n  POS-01"),
            at("Incomplete (1):\n  POS-03"));
  EXPECT_LT(at("Incomplete (1)"), at("Stale (1):\n  POS<04>"));
  EXPECT_LT(at("Stale (1)"), at("Versions:"));
  EXPECT_THAT(text, HasSubstr("/logs/shared.log: POS-08, POS-09"));
  EXPECT_THAT(text,
              HasSubstr("Not run logs, skipped (1):\n  /logs/readme.txt\n"));
  EXPECT_THAT(text, HasSubstr(" (none) x1"));
  EXPECT_THAT(text, HasSubstr("3 runs were read more than once"));
  EXPECT_THAT(text, HasSubstr("The report's own outputs, not read (1):\n"
                              "  /logs/fleet.json\n"));
  EXPECT_THAT(text, HasSubstr("\n  /logs/POS-07.log: 2026-02-30T03:00:00Z"));
  EXPECT_THAT(text, HasSubstr("\n  POS-02         2 runs, the latest at "
                              "9999-12-31T23:59:59Z\n"));
  EXPECT_THAT(text, HasSubstr("\n/logs: 1 subfolder skipped\n"));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The long reason read whole, wrapped under its column between words; a
  // word longer than the column is cut.
  const std::string column(43, ' ');
  EXPECT_THAT(text,
              HasSubstr("Incomplete (1):\n  POS-03         "
                        "2026-12-14T01:00:00+01:00 reason with ?[31mescape"
                        "?[0m and a very long tail \n" +
                        column + std::string(57, 'x') + "\n" + column +
                        std::string(57, 'x') + "\n"));
  const auto incomplete = at("Incomplete (1)");
  const std::string list =
      text.substr(incomplete, at("Stale (1)") - incomplete);
  EXPECT_EQ(std::ranges::count(list, 'x'), 200);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), kSummaryColumns) << line;
  }
}

TEST(FleetSummary, FailuresAreGroupedAndEachReasonReadWhole) {
  fleetlogs::Fleet fleet;
  const std::string longReason =
      "intaller not reachable; Get \"http://files.example.com/builds/"
      "pay-gateway/v2.4.1/endless\": no data received for 60 s " +
      std::string(150, 'x') + " the end";
  for (int i = 0; i < 100; ++i) {
    const std::string host = "POS-" + std::to_string(100 + i);
    auto t = till(host, TillStatus::failed, "2026-12-14T03:00:00Z", "r");
    auto failed =
        test::madeIntegration("pay-gateway", "v2.4.0", Outcome::failed);
    failed.step = "download";
    failed.reason =
        fleetlogs::PooledText(i % 3 == 0 ? std::string_view("checksum mismatch")
                                         : std::string_view(longReason));
    t.integrations = {failed};
    fleet.tills.emplace(host, t);
  }
  // A failure outside any integration.
  fleet.tills.emplace(
      "POS-999", till("POS-999", TillStatus::failed, "2026-12-14T03:00:00Z",
                      "installer: refused"));
  const auto groups = modelOf(fleet).failureGroups;
  ASSERT_EQ(groups.size(), 3U);
  EXPECT_EQ(groups[0].tills, 66U);
  EXPECT_EQ(groups[0].reason, longReason);
  EXPECT_EQ(groups[1].tills, 34U);
  EXPECT_EQ(groups[2].integration, "");
  EXPECT_EQ(groups[2].reason, "installer: refused");

  const std::string text = terminalSummary(modelOf(fleet), summarySettings());
  EXPECT_THAT(text, HasSubstr("Failures by integration, step and reason "
                              "(3):\n  66 tills  pay-gateway  step download\n"
                              "      intaller not reachable;"));
  EXPECT_THAT(text, HasSubstr("  1 till   (outside integrations)\n"
                              "      installer: refused\n"));
  // The reason, read back from its lines, is whole.
  std::string joined;
  std::istringstream lines(text);
  bool inReason = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), kSummaryColumns) << line;
    if (line.starts_with("  66 tills")) {
      inReason = true;
    } else if (inReason && line.starts_with("      ")) {
      joined += line.substr(6);
    } else {
      inReason = false;
    }
  }
  EXPECT_EQ(joined, longReason);
}

// A till whose every run starts after the reference time is stale without
// lacking a recent run: the count says how many of the stale are such.
TEST(FleetSummary, StaleCountSaysHowManyHaveAClockAhead) {
  fleetlogs::Fleet fleet;
  auto ahead = till("POS-01", TillStatus::stale, "", "clock ahead: ...");
  ahead.clockAheadRuns = 2;
  ahead.clockAheadLatest = "2027-12-14T03:00:00Z";
  // An old last run besides runs ahead: stale for want of a recent run.
  auto oldAndAhead =
      till("POS-02", TillStatus::stale, "2026-12-10T03:00:00Z", "no run");
  oldAndAhead.clockAheadRuns = 1;
  fleet.tills.emplace("POS-01", ahead);
  fleet.tills.emplace("POS-02", oldAndAhead);
  fleet.tills.emplace("POS-03", till("POS-03", TillStatus::stale,
                                     "2026-12-10T03:00:00Z", "no run"));
  EXPECT_EQ(modelOf(fleet).counts.staleClockAhead, 1U);
  EXPECT_THAT(terminalSummary(modelOf(fleet), summarySettings()),
              HasSubstr("  ok 0   failed 0   incomplete 0   stale 3 (1 with a "
                        "clock ahead)   uninstalled 0\n"));
  fleet.tills.erase("POS-01");
  EXPECT_THAT(terminalSummary(modelOf(fleet), summarySettings()),
              HasSubstr("   stale 2   uninstalled 0\n"));
}

TEST(FleetSummary, NothingReadIsSaid) {
  fleetlogs::Fleet fleet;
  fleet.unreadable = {"http://srv/POS-01.log: HTTP status 404"};
  const std::string text = terminalSummary(modelOf(fleet), summarySettings());
  EXPECT_THAT(text,
              HasSubstr("No till read: no run log was found at the locations "
                        "given\nUnreadable (1):\n  http://srv/POS-01.log: "
                        "HTTP status 404\n"));
}

TEST(FleetSummary, LongListsAreCutWithACount) {
  fleetlogs::Fleet fleet;
  for (int i = 0; i < 10000; ++i) {
    const std::string host = "POS-" + std::to_string(10000 + i);
    fleet.tills.emplace(host, till(host, TillStatus::failed,
                                   "2026-12-14T03:00:00Z", "a reason"));
  }
  SummarySettings settings = summarySettings();
  settings.wholeListIn = "the page fleet.html";
  const std::string text = terminalSummary(modelOf(fleet), settings);
  EXPECT_THAT(text, HasSubstr("Failed (10000):\n  POS-10000 "));
  EXPECT_THAT(text, HasSubstr("POS-10019 "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("POS-10020 ")));
  EXPECT_THAT(text,
              HasSubstr("  ... and 9980 more: see the page fleet.html\n"));
}

// A host name too long for its column: the reason follows on its own line
// under its column.
TEST(FleetSummary, ReasonOfALongHostNameFollowsUnderItsColumn) {
  fleetlogs::Fleet fleet;
  const std::string host = "POS-" + std::string(46, 'h');
  fleet.tills.emplace(host, till(host, TillStatus::failed,
                                 "2026-12-14T03:00:00Z", "disk full"));
  EXPECT_THAT(terminalSummary(modelOf(fleet), summarySettings()),
              HasSubstr("Failed (1):\n  " + host + " 2026-12-14T03:00:00Z\n" +
                        std::string(43, ' ') + "disk full\n"));
}

TEST(FleetSummary, TerminalLines) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::string shown;
  };
  for (const Case& c :
       {Case{"short", 10, "short"}, Case{"exactly10!", 10, "exactly10!"},
        Case{"eleven char", 10, "eleven ..."},
        Case{"tab\there", 20, "tab?here"},
        Case{"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6", 4, "\xc3\xa4..."},
        Case{"bad\xff", 10, "bad?"},
        // Right-to-left override, zero-width space and joiner, isolates.
        Case{"a\u202Eexe.txt", 20, "a?exe.txt"},
        Case{"x\u200By\u200Dz\u2066w\uFEFF", 20, "x?y?z?w?"}}) {
    EXPECT_EQ(terminalLine(c.text, c.columns), c.shown) << c.text;
  }
}

TEST(FleetExitStatus, ZeroOnlyWhenEveryTillIsOkAndAllWasRead) {
  fleetlogs::Fleet fleet;
  // Nothing read is no fleet that is well.
  EXPECT_EQ(exitStatusOf(fleet), kExitTrouble);
  fleet.tills.emplace("A", till("A", TillStatus::ok, "x"));
  EXPECT_EQ(exitStatusOf(fleet), kExitAllOk);
  fleet.tills.emplace("B", till("B", TillStatus::stale, "x"));
  EXPECT_EQ(exitStatusOf(fleet), kExitNotAllOk);
  fleet.unreadable.push_back("x: gone");
  EXPECT_EQ(exitStatusOf(fleet), kExitTrouble);
}

TEST(FleetReportProgram, VersionIsItsOwn) {
  std::ostringstream out, err;
  const std::vector<std::string> args = {"fleet-report", "-v"};
  EXPECT_EQ(fleetReportMain(args, out, err), kExitAllOk);
  EXPECT_EQ(out.str(), fleetReportVersion() + "\n");
  EXPECT_THAT(out.str(), ::testing::StartsWith("fleet-report v"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("microservice")));
}

}  // namespace
}  // namespace vorlo::fleetreport
