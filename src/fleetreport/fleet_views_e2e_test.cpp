// The built fleet-report over an untidy fleet of run logs in the updater's
// own words (tests/fleet_logs/untidy: failed at different steps, cut off
// between remove and install, stale, a clock ahead, a start at a time that
// does not exist, backup copies beside two logs, a run longer than the lines
// kept, the folder named twice), read at 13:00 the day after the last night.
// The terminal summary, the JSON document, the CSV table and the page (read
// in headless Chromium) must agree figure by figure, and with the logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

const fs::path kLogs =
    fs::path(UPDATER_TEST_SOURCE_DIR) / "tests" / "fleet_logs" / "untidy";
const fs::path kCheckPage =
    fs::path(UPDATER_TEST_SOURCE_DIR) / "tests" / "browser" / "check_page.py";
constexpr const char* kNow = "2026-12-15T13:00:00+01:00";

// Splits a CSV text with cells that hold no quotes or commas of their own
// into rows of cells (the fleet's texts here have none in these columns).
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (const char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += c;
      }
    }
    cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// The number after `label` in a line of the summary.
std::uint64_t countAfter(const std::string& summary, const std::string& label) {
  std::smatch match;
  const std::regex pattern(label + " (\\d+)");
  if (!std::regex_search(summary, match, pattern)) {
    ADD_FAILURE() << "the summary has no " << label;
    return 0;
  }
  return std::stoull(match[1]);
}

// The hosts listed under a heading of the summary ("Failed (3):").
std::set<std::string> summaryList(const std::string& summary,
                                  const std::string& heading) {
  std::set<std::string> hosts;
  const auto at = summary.find("\n" + heading + " (");
  if (at == std::string::npos) return hosts;
  std::istringstream lines(summary.substr(summary.find('\n', at + 1) + 1));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  ")) break;
    if (line.starts_with("   ")) continue;  // a wrapped reason
    hosts.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  return hosts;
}

class FleetViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new ScopedTempDir;
    // The folder named twice: every run is read twice and counts once.
    run_ = new ProgramRun(
        runProgram(builtProgram("fleet-report"),
                   {"-now", kNow, "-json", "fleet.json", "-csv", "fleet.csv",
                    "-html", "fleet.html", kLogs.string(), kLogs.string()},
                   dir()));
    once_ = new ProgramRun(runProgram(builtProgram("fleet-report"),
                                      {"-now", kNow, kLogs.string()}, dir()));
    const ProgramRun check =
        runProgram("/usr/bin/python3",
                   {kCheckPage.string(), (dir() / "fleet.html").string(),
                    "--figures", (dir() / "figures.json").string()},
                   dir());
    ASSERT_EQ(check.exitStatus, 0) << check.out;
  }
  static void TearDownTestSuite() {
    delete run_;
    delete once_;
    delete temp_;
  }
  static const fs::path& dir() { return temp_->path(); }
  static Json document() { return Json::parse(readFile(dir() / "fleet.json")); }
  static Json page() { return Json::parse(readFile(dir() / "figures.json")); }
  static std::vector<std::vector<std::string>> csv() {
    return csvRows(readFile(dir() / "fleet.csv"));
  }
  static const std::string& summary() { return run_->out; }

  static ScopedTempDir* temp_;
  static ProgramRun* run_;
  static ProgramRun* once_;
};
ScopedTempDir* FleetViewsTest::temp_ = nullptr;
ProgramRun* FleetViewsTest::run_ = nullptr;
ProgramRun* FleetViewsTest::once_ = nullptr;

TEST_F(FleetViewsTest, StatusCountsAgree) {
  EXPECT_EQ(run_->exitStatus, 1) << summary();
  const Json doc = document();
  const Json shown = page();
  const std::map<std::string, std::uint64_t> expected = {{"ok", 3},
                                                         {"failed", 3},
                                                         {"incomplete", 1},
                                                         {"stale", 1},
                                                         {"uninstalled", 1}};
  std::map<std::string, std::set<std::string>> csvStatus;
  for (const auto& row : csv()) {
    if (row[0] != "host") csvStatus[row[2]].insert(row[0]);
  }
  for (const auto& [status, tills] : expected) {
    SCOPED_TRACE(status);
    EXPECT_EQ(doc["summary"][status], tills);
    EXPECT_EQ(shown["tiles"][status], tills);
    EXPECT_EQ(countAfter(summary(), status), tills);
    if (status != "uninstalled") {
      EXPECT_EQ(csvStatus[status].size(), tills);
    }
  }
  EXPECT_EQ(doc["summary"]["tills"], 8);
  EXPECT_EQ(shown["tiles"]["tills"], 8);
}

TEST_F(FleetViewsTest, EachTillsStatusAndLastRunAgree) {
  const Json doc = document();
  std::map<std::string, std::pair<std::string, std::string>> fromJson;
  for (const Json& till : doc["tills"]) {
    fromJson[till["host"]] = {till["status"], till["lastRun"]};
  }
  std::map<std::string, std::pair<std::string, std::string>> fromCsv;
  for (const auto& row : csv()) {
    if (row[0] != "host") fromCsv[row[0]] = {row[2], row[1]};
  }
  EXPECT_EQ(fromCsv, fromJson);
  const std::map<std::string, std::string> labels = {
      {"ok", "OK"},
      {"failed", "Failed"},
      {"incomplete", "Incomplete"},
      {"stale", "Stale"}};
  std::map<std::string, std::pair<std::string, std::string>> fromPage;
  std::vector<std::string> pageOrder, jsonOrder;
  const Json shown = page();
  for (const Json& row : shown["rows"]) {
    const std::string label = row["badges"][0];
    std::string status;
    for (const auto& [name, text] : labels) {
      if (text == label) status = name;
    }
    fromPage[row["host"]] = {status, row["lastRun"]};
    pageOrder.push_back(row["host"]);
  }
  for (const Json& till : doc["tills"]) jsonOrder.push_back(till["host"]);
  EXPECT_EQ(fromPage, fromJson);
  EXPECT_EQ(pageOrder, jsonOrder);
  for (const auto& [heading, status] :
       std::vector<std::pair<std::string, std::string>>{{"Failed", "failed"},
                                                        {"Stale", "stale"}}) {
    std::set<std::string> hosts;
    for (const auto& [host, till] : fromJson) {
      if (till.first == status) hosts.insert(host);
    }
    EXPECT_EQ(summaryList(summary(), heading), hosts) << heading;
  }
  EXPECT_EQ(summaryList(summary(), "Integration left uninstalled"),
            std::set<std::string>{"POS-04"});
}

// Failures are those of each till's last run: POS-02's earlier failure at
// start is no group of its (the installer was out of reach last night), nor
// is POS-03's (updated since) or the stale POS-05's.
TEST_F(FleetViewsTest, FailureGroupsFollowTheLastRunAndAgree) {
  const Json doc = document();
  const Json expected = Json::parse(R"([
    {"integration":"","step":"","tills":1},
    {"integration":"pay-gateway","step":"download","tills":1},
    {"integration":"pay-gateway","step":"list","tills":1},
    {"integration":"pay-gateway","step":"start","tills":1}])");
  ASSERT_EQ(doc["failureGroups"].size(), expected.size())
      << doc["failureGroups"].dump();
  const Json shown = page()["triage"];
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& group = doc["failureGroups"][i];
    SCOPED_TRACE(group.dump());
    EXPECT_EQ(group["integration"], expected[i]["integration"]);
    EXPECT_EQ(group["step"], expected[i]["step"]);
    EXPECT_EQ(group["tills"], expected[i]["tills"]);
    EXPECT_EQ(shown[i]["tills"], group["tills"]);
    const std::string integration = group["integration"];
    EXPECT_EQ(shown[i]["cells"][0],
              integration.empty() ? "the whole run" : integration);
    EXPECT_EQ(shown[i]["cells"][2], group["reason"]);
    // The summary names the group with its count, integration and step.
    std::string heading =
        "  " + std::to_string(group["tills"].get<int>()) + " till   " +
        (integration.empty() ? "(outside integrations)" : integration);
    if (!group["step"].get<std::string>().empty()) {
      heading += "  step " + group["step"].get<std::string>();
    }
    EXPECT_THAT(summary(), HasSubstr(heading + "\n"));
  }
  EXPECT_THAT(doc["failureGroups"][0]["reason"].get<std::string>(),
              HasSubstr("installer: intaller not reachable"));
  EXPECT_EQ(doc["failureGroups"][1]["reason"], "the run was cut off");
  // Each till names the groups it counts in.
  for (const Json& till : doc["tills"]) {
    const std::string host = till["host"];
    const std::size_t groups = till["groups"].size();
    const bool inGroups = host == "POS-01" || host == "POS-02" ||
                          host == "POS-04" || host == "POS-08";
    EXPECT_EQ(groups, inGroups ? 1U : 0U) << host;
  }
}

// The start of the new build failed after it was installed: v2.4.1 is what
// POS-01 runs now, in every view.
TEST_F(FleetViewsTest, VersionsAreThoseInstalledAfterTheLastRunAndAgree) {
  const Json doc = document();
  std::map<std::pair<std::string, std::string>, std::uint64_t> fromJson;
  for (const Json& spread : doc["versions"]) {
    for (const Json& version : spread["versions"]) {
      fromJson[{spread["name"], version["version"]}] = version["tills"];
    }
  }
  EXPECT_EQ((fromJson[{"pay-gateway", "v2.4.1"}]), 6U);
  EXPECT_EQ((fromJson[{"pay-gateway", ""}]), 2U);
  std::map<std::pair<std::string, std::string>, std::uint64_t> fromPage;
  const Json shown = page();
  for (const Json& version : shown["versions"]) {
    fromPage[{version["integration"], version["version"]}] = version["tills"];
  }
  EXPECT_EQ(fromPage, fromJson);
  std::map<std::pair<std::string, std::string>, std::uint64_t> fromCsv;
  std::string pos01;
  for (const auto& row : csv()) {
    if (row[0] == "host" || row[3].empty()) continue;
    ++fromCsv[{row[3], row[11] == "true" ? "" : row[4]}];
    if (row[0] == "POS-01" && row[3] == "pay-gateway") pos01 = row[4];
  }
  EXPECT_EQ(fromCsv, fromJson);
  EXPECT_EQ(pos01, "v2.4.1");
  EXPECT_THAT(summary(),
              HasSubstr("  pay-gateway              v2.4.1 x6 (none) x2\n"));
  for (const Json& till : doc["tills"]) {
    if (till["host"] != "POS-01") continue;
    EXPECT_EQ(till["integrations"][0]["name"], "pay-gateway");
    EXPECT_EQ(till["integrations"][0]["version"], "v2.4.1");
    EXPECT_EQ(till["integrations"][0]["step"], "start");
  }
}

// At 13:00 the last night is still the one from the 14th to the 15th.
TEST_F(FleetViewsTest, CoverageAndNightsAgree) {
  const Json doc = document();
  const Json shown = page();
  EXPECT_EQ(doc["coverage"]["night"], "2026-12-14");
  EXPECT_EQ(doc["coverage"]["ran"], 7);
  EXPECT_EQ(shown["coverage"]["ran"], 7);
  EXPECT_THAT(shown["coverage"]["text"].get<std::string>(),
              HasSubstr("7 of 8 tills ran in the night of 14→15 Dec 2026"));
  EXPECT_THAT(summary(),
              HasSubstr("  7 of 8 tills ran in the night of 2026-12-14\n"));
  std::map<std::string, std::uint64_t> totals;
  for (const Json& night : doc["nights"]) {
    for (const char* end : {"ok", "failed", "incomplete"}) {
      totals[end] += night[end].get<std::uint64_t>();
    }
  }
  for (const char* end : {"ok", "failed", "incomplete"}) {
    EXPECT_EQ(shown["nights"][end], totals[end]) << end;
  }
}

// The folder named twice and the backup copies: each run counts once, the
// runs ahead of time and those with an unreadable start included.
TEST_F(FleetViewsTest, RunsReadTwiceCountOnce) {
  const Json doc = document();
  EXPECT_EQ(doc["summary"]["runs"], 16);
  EXPECT_THAT(once_->out, HasSubstr("  16 runs, "));
  EXPECT_THAT(summary(), HasSubstr("  16 runs, "));
  for (const Json& till : doc["tills"]) {
    if (till["host"] == "POS-06") {
      EXPECT_EQ(till["clockAheadRuns"], 1);
    }
    if (till["host"] == "POS-07") {
      EXPECT_EQ(till["unreadableStampRuns"], 1);
    }
  }
}

// POS-08's last run is longer than the lines kept: its failure and its
// completion are kept, and the page says where lines were left out.
TEST_F(FleetViewsTest, ALongRunKeepsHowItEnded) {
  const Json doc = document();
  for (const Json& till : doc["tills"]) {
    if (till["host"] != "POS-08") continue;
    const auto& lines = till["lines"];
    ASSERT_GT(lines.size(), 200U);
    EXPECT_THAT(lines.back().get<std::string>(),
                HasSubstr("Update process completed!"));
    EXPECT_THAT(lines[lines.size() - 2].get<std::string>(),
                HasSubstr("there is no such version (pay-gateway v9.9.9)"));
    ASSERT_EQ(till["lineGaps"].size(), 1U);
    EXPECT_EQ(till["lineGaps"][0]["before"], 200);
    EXPECT_EQ(lines.size() + till["lineGaps"][0]["lines"].get<std::size_t>(),
              285U);
  }
  const ProgramRun check = runProgram(
      "/usr/bin/python3",
      {kCheckPage.string(), (dir() / "fleet.html").string(), "--hash",
       "till=POS-08", "--expect-detail-host", "POS-08", "--expect-detail-text",
       "lines of this run not kept here", "--expect-detail-text",
       "Update process completed!", "--expect-detail-text",
       "there is no such version (pay-gateway v9.9.9)"},
      dir());
  EXPECT_EQ(check.exitStatus, 0) << check.out;
}

// A till's detail says which night each integration's state was seen in:
// POS-02's pay-gateway failed the night before, not in its last run.
TEST_F(FleetViewsTest, DetailSaysWhenEachIntegrationWasSeen) {
  const ProgramRun check = runProgram(
      "/usr/bin/python3",
      {kCheckPage.string(), (dir() / "fleet.html").string(), "--hash",
       "till=POS-02", "--expect-detail-host", "POS-02", "--expect-detail-text",
       "Seen night of 13→14 Dec 2026 (an earlier run: the last run did not "
       "check it)",
       "--expect-detail-text", "Last run 2026-12-15 02:02 +01:00"},
      dir());
  EXPECT_EQ(check.exitStatus, 0) << check.out;
}

}  // namespace
}  // namespace vorlo::test
