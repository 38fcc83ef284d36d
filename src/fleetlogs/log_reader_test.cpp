#include "fleetlogs/log_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/timestamp.h"

namespace vorlo::fleetlogs {
namespace {

using std::chrono::hours;

// 2026-12-14T06:00:00+01:00: the morning after the runs below.
const std::int64_t kNow =
    parseTimestamp("2026-12-14T06:00:00+01:00")->unixSeconds;

// A headline entry at 03:MM:SS of the night's run.
std::string head(int second, std::string_view text) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "2026-12-14T03:%02d:%02d+01:00 ",
                second / 60, second % 60);
  return stamp + std::string(text) + "\n";
}
// A detail entry.
std::string detail(int second, std::string_view text) {
  return head(second, "\t" + std::string(text));
}

std::string start(int second, std::string_view host) {
  return head(second,
              "Starting update process on host " + std::string(host) + "...");
}
std::string done(int second) {
  return head(second, "Update process completed!");
}

// A run of `host` that finds pay-gateway current.
std::string currentRun(int second, std::string_view host) {
  return start(second, host) +
         head(second, "Version of the installer: v1.4.2") +
         detail(second, "Checking pay-gateway for available updates...") +
         detail(second + 1,
                "The required version (pay-gateway v2.4.1) has already been "
                "installed!") +
         done(second + 1);
}

// The start of a replacement of pay-gateway v2.4.0 by v2.4.1, up to the
// successful removal.
std::string replacementUpToRemove(int second) {
  return head(second, "Version of the installer: v1.4.2") +
         detail(second, "Checking pay-gateway for available updates...") +
         detail(second,
                "Newer version is available for download! Installed: v2.4.0; "
                "Available: v2.4.1") +
         detail(second, "Starting update process") +
         detail(second, "Processing [stop] action for service pay-gateway...") +
         detail(second + 1, "Action [stop] succeeded") +
         detail(second + 1,
                "Processing [remove] action for service pay-gateway...") +
         detail(second + 2, "Action [remove] succeeded");
}

// The same replacement on to the start of the new build: downloaded,
// installed, the logs restored, the start asked for.
std::string replacementUpToStart(int second) {
  return replacementUpToRemove(second) +
         detail(second + 2,
                "Processing [download] action for service pay-gateway...") +
         detail(second + 3, "Action [download] succeeded") +
         detail(second + 3,
                "Processing [install] action for service pay-gateway...") +
         detail(second + 4, "Action [install] succeeded") +
         detail(second + 4, "Logs restored") +
         detail(second + 5,
                "Processing [start] action for service pay-gateway...");
}

struct Log {
  std::string source;
  std::string text;
};

Fleet readLogs(const std::vector<Log>& logs, std::size_t piece = 0) {
  FleetReader reader;
  for (const Log& log : logs) {
    auto stream = reader.openLog(log.source);
    const std::string_view text = log.text;
    const std::size_t step = piece == 0 ? text.size() + 1 : piece;
    for (std::size_t at = 0; at < text.size(); at += step) {
      stream->feed(text.substr(at, step));
    }
    (void)stream->end();
  }
  return reader.finish(kNow, hours(36));
}

// What one till of a case must show.
struct Expected {
  std::string host;
  TillStatus status;
  std::string reasonPart;  // a part of the reason; empty: the reason is ""
  // The one integration of interest, when the case is about one.
  std::optional<IntegrationState> integration;
  bool interleaved = false;
};

struct Case {
  const char* name;
  std::vector<Log> logs;
  std::vector<Expected> tills;
  std::uint64_t unknownLines = 0;
};

IntegrationState state(std::string version, Outcome outcome,
                       std::string from = "", std::string to = "",
                       std::string step = "", bool uninstalled = false,
                       std::string logsKept = "") {
  // The texts a fleet would hold in its pool.
  static TextPool texts;
  IntegrationState s;
  s.name = "pay-gateway";
  s.version = texts.intern(version);
  s.outcome = outcome;
  s.from = texts.intern(from);
  s.to = texts.intern(to);
  s.step = texts.intern(step);
  s.uninstalled = uninstalled;
  s.logsKept = texts.intern(logsKept);
  return s;
}

std::vector<Case> cases() {
  const std::string hugeLine =
      detail(5, "Processing [x] " + std::string(200'000, 'x'));
  return {
      {"already current",
       {{"POS-01.log", currentRun(0, "POS-01")}},
       {{"POS-01", TillStatus::ok, "", state("v2.4.1", Outcome::current)}}},
      {"updated",
       {{"POS-01.log", start(0, "POS-01") + replacementUpToStart(1) +
                           detail(7, "Action [start] succeeded") +
                           detail(7,
                                  "Specified version v2.4.1 of pay-gateway was "
                                  "successfully installed!") +
                           done(8)}},
       {{"POS-01", TillStatus::ok, "",
         state("v2.4.1", Outcome::updated, "v2.4.0", "v2.4.1")}}},
      {"start failed after the new build was installed: it is installed",
       {{"POS-01.log",
         start(0, "POS-01") + replacementUpToStart(1) +
             detail(7,
                    "Failed while processign [start] action. Reason: "
                    "installer answered 500: exited. Aborting...") +
             detail(7,
                    "Failed while updating to the specified version! "
                    "Reason: Failed while processign [start] action. "
                    "Reason: installer answered 500: exited. Aborting...;") +
             done(8)}},
       {{"POS-01", TillStatus::failed, "pay-gateway: [start] action failed",
         state("v2.4.1", Outcome::failed, "v2.4.0", "v2.4.1", "start")}}},
      {"download failed after remove: uninstalled, logs kept",
       {{"POS-01.log",
         start(0, "POS-01") + replacementUpToRemove(1) +
             detail(3,
                    "Processing [download] action for service "
                    "pay-gateway...") +
             detail(4,
                    "Failed while processign [download] action. Reason: "
                    "intaller not reachable; Post \"https://localhost:7777/"
                    "api/v1/download\": refused. Aborting...") +
             detail(4,
                    "Logs kept in C:\\Vorlo\\vorlo_installer_updater_temp_1") +
             detail(4,
                    "Failed while updating to the specified version! "
                    "Reason: Failed while processign [download] action. "
                    "Reason: x. Aborting...;") +
             done(5)}},
       {{"POS-01", TillStatus::failed,
         "pay-gateway: [download] action failed: intaller not reachable",
         state("", Outcome::failed, "v2.4.0", "v2.4.1", "download", true,
               "C:\\Vorlo\\vorlo_installer_updater_temp_1")}}},
      {"installer unreachable",
       {{"POS-01.log",
         start(0, "POS-01") +
             detail(1,
                    "intaller not reachable; Get \"https://localhost:7777/"
                    "api/v1/info\": Couldn't connect to server") +
             done(1)}},
       {{"POS-01", TillStatus::failed, "installer: intaller not reachable",
         std::nullopt}}},
      {"the installer's own update, answered",
       {{"POS-01.log",
         start(0, "POS-01") + head(0, "Version of the installer: v1.4.2") +
             detail(0, "Checking Installer for available updates...") +
             detail(1, "Installer update started") + done(11)}},
       {{"POS-01", TillStatus::ok, "", std::nullopt}}},
      {"the installer's own update, failed",
       {{"POS-01.log",
         start(0, "POS-01") + head(0, "Version of the installer: v1.4.2") +
             detail(0, "Checking Installer for available updates...") +
             detail(1, "Failed while updating the installer! Reason: no") +
             done(11)}},
       {{"POS-01", TillStatus::failed, "installer update: no", std::nullopt}}},
      {"list without an entry",
       {{"POS-01.log", start(0, "POS-01") +
                           head(0, "Version of the installer: v1.4.2") +
                           detail(1, "no updates") + done(1)}},
       {{"POS-01", TillStatus::failed, "update list: no updates",
         std::nullopt}}},
      {"correction failed",
       {{"POS-01.log",
         start(0, "POS-01") + head(0, "Version of the installer: v1.4.2") +
             detail(0, "Checking pay-gateway for available updates...") +
             detail(0,
                    "The required version (pay-gateway v2.4.1) has already "
                    "been installed!") +
             detail(0, "Applying logging configuration corrections...") +
             detail(0, "Starting correction for pay-gateway") +
             detail(1, "Failed while parsing config.json. Reason: EOF") +
             done(2)}},
       {{"POS-01", TillStatus::failed, "config.json",
         state("v2.4.1", Outcome::correctionFailed, "", "", "config.json")}}},
      {"the version asked for does not exist",
       {{"POS-01.log",
         start(0, "POS-01") + head(0, "Version of the installer: v1.4.2") +
             detail(0, "Checking pay-gateway for available updates...") +
             detail(1,
                    "Failed while receiving data about integration from "
                    "server. Error: there is no such version (pay-gateway "
                    "v9.9.9)") +
             done(2)}},
       {{"POS-01", TillStatus::failed,
         "pay-gateway: builds not received: there is no such version",
         state("", Outcome::failed, "", "v9.9.9", "list")}}},
      {"cut off in the middle of a download, torn last line",
       {{"POS-01.log", start(0, "POS-01") + replacementUpToRemove(1) +
                           detail(3,
                                  "Processing [download] action for "
                                  "service pay-gateway...") +
                           "2026-12-14T03:00:04+01:00 \tAction [downl"}},
       {{"POS-01", TillStatus::incomplete, "pay-gateway [download]",
         state("", Outcome::unknown, "v2.4.0", "v2.4.1", "download", true)}},
       1},
      {"a torn line followed by the next run's start",
       {{"POS-01.log", start(0, "POS-01") + "2026-12-14T03:00:01+01:00 \tChec" +
                           currentRun(30, "POS-01")}},
       {{"POS-01", TillStatus::ok, "", state("v2.4.1", Outcome::current)}},
       1},
      {"lines of another updater, CRLF line ends, a huge line",
       {{"POS-01.log",
         start(0, "POS-01") + head(0, "Version of the installer: v1.4.2") +
             head(1, "A headline this reader does not know") +
             "not even an entry\r\n" +
             detail(2, "Checking pay-gateway for available updates...\r") +
             hugeLine + detail(2, "Something new about pay-gateway") +
             detail(2, "The update is not required.") + done(3)}},
       {{"POS-01", TillStatus::ok, "", state("", Outcome::current)}},
       4},
      {"stale",
       {{"POS-01.log",
         "2026-12-12T03:00:00+01:00 Starting update process on host "
         "POS-01...\n2026-12-12T03:00:01+01:00 Update process completed!\n"}},
       {{"POS-01", TillStatus::stale, "no run within 36 h", std::nullopt}}},
      {"interleaved runs of two tills in one file",
       {{"fleet.log",
         start(0, "POS-01") + head(0, "Version of the installer: v1.4.2") +
             start(1, "POS-02") +
             detail(1, "Checking pay-gateway for available updates...") +
             head(1, "Version of the installer: v1.4.2") + done(2) + done(3)}},
       {{"POS-01", TillStatus::incomplete, "own log file", std::nullopt, true},
        {"POS-02", TillStatus::incomplete, "own log file", std::nullopt,
         true}}},
      {"one shared file, runs one after another",
       {{"fleet.log", currentRun(0, "POS-01") + currentRun(10, "POS-02")}},
       {{"POS-01", TillStatus::ok, "", state("v2.4.1", Outcome::current)},
        {"POS-02", TillStatus::ok, "", state("v2.4.1", Outcome::current)}}},
      {"a later clean run outweighs interleaved ones",
       {{"fleet.log", start(0, "POS-01") + start(1, "POS-02") + done(2) +
                          done(3) + currentRun(60, "POS-01")}},
       {{"POS-01", TillStatus::ok, "", state("v2.4.1", Outcome::current)},
        {"POS-02", TillStatus::incomplete, "own log file", std::nullopt,
         true}}},
      {"non-UTF-8 bytes",
       {{"POS-\xff.log", currentRun(0, "POS-\xff")}},
       {{"POS-\xEF\xBF\xBD", TillStatus::ok, "", std::nullopt}}},
  };
}

TEST(FleetReader, ReadsRunsAsTheyWereWritten) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Fleet fleet = readLogs(c.logs);
    EXPECT_EQ(fleet.tills.size(), c.tills.size());
    EXPECT_EQ(fleet.unknownLines, c.unknownLines);
    for (const Expected& want : c.tills) {
      const auto found = fleet.tills.find(want.host);
      ASSERT_NE(found, fleet.tills.end()) << want.host;
      const Till& till = found->second;
      EXPECT_EQ(till.status, want.status) << till.reason;
      if (want.reasonPart.empty()) {
        EXPECT_EQ(till.reason, "");
      } else {
        EXPECT_NE(till.reason.find(want.reasonPart), std::string::npos)
            << till.reason;
      }
      EXPECT_EQ(till.interleaved, want.interleaved);
      for (const std::string_view line : till.lines) {
        EXPECT_LE(line.size(), kMaxLineBytes);
      }
      if (!want.integration) continue;
      ASSERT_EQ(till.integrations.size(), 1u);
      const IntegrationState& got = till.integrations[0];
      const IntegrationState& expect = *want.integration;
      EXPECT_EQ(got.name, expect.name);
      EXPECT_EQ(got.version, expect.version);
      EXPECT_EQ(got.outcome, expect.outcome);
      EXPECT_EQ(got.from, expect.from);
      EXPECT_EQ(got.to, expect.to);
      EXPECT_EQ(got.step, expect.step);
      EXPECT_EQ(got.uninstalled, expect.uninstalled);
      EXPECT_EQ(got.logsKept, expect.logsKept);
    }
  }
}

// The same bytes give the same fleet, whatever pieces they arrive in.
// The integrations' texts are held once for the fleet; a till taken out of
// it keeps them.
// A till's texts are its fleet's, held once for all tills: a till taken
// out of its fleet reads them as long as the fleet's pool is kept.
TEST(FleetReader, ATillsTextsAreHeldOnceInItsFleetsPool) {
  Till till;
  std::shared_ptr<const TextPool> texts;
  {
    Fleet fleet = readLogs({{"a.log", currentRun(0, "POS-01")},
                            {"b.log", currentRun(5, "POS-02")}});
    ASSERT_EQ(fleet.tills.size(), 2U);
    const auto& other = fleet.tills.at("POS-02").integrations;
    ASSERT_EQ(other.size(), 1U);
    till = std::move(fleet.tills.at("POS-01"));
    texts = fleet.texts;
    // The same text is held once.
    ASSERT_EQ(till.integrations.size(), 1U);
    EXPECT_EQ(till.integrations[0].name.data(), other[0].name.data());
  }
  EXPECT_EQ(till.integrations[0].name, "pay-gateway");
  EXPECT_EQ(till.integrations[0].version, "v2.4.1");
  EXPECT_EQ(till.integrations[0].outcome, Outcome::current);
}

TEST(FleetReader, PieceSizesDoNotMatter) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Fleet whole = readLogs(c.logs);
    for (const std::size_t piece : {1u, 7u, 64u}) {
      const Fleet pieces = readLogs(c.logs, piece);
      EXPECT_EQ(pieces.unknownLines, whole.unknownLines) << piece;
      EXPECT_EQ(pieces.linesRead, whole.linesRead) << piece;
      EXPECT_EQ(pieces.runs, whole.runs) << piece;
      ASSERT_EQ(pieces.tills.size(), whole.tills.size()) << piece;
      for (const auto& [host, till] : whole.tills) {
        const Till& other = pieces.tills.at(host);
        EXPECT_EQ(other.status, till.status) << piece;
        EXPECT_EQ(other.reason, till.reason) << piece;
        EXPECT_EQ(other.lines, till.lines) << piece;
      }
    }
  }
}

TEST(FleetReader, KeepsEarlierRunsAndTheNewestWhateverTheFileOrder) {
  const std::string older =
      "2026-12-13T03:00:00+01:00 Starting update process on host POS-01...\n";
  const Log first{"a.log", older};
  const Log second{"b.log", currentRun(0, "POS-01")};
  for (const auto& logs :
       {std::vector<Log>{first, second}, std::vector<Log>{second, first}}) {
    const Fleet fleet = readLogs(logs);
    const Till& till = fleet.tills.at("POS-01");
    EXPECT_EQ(till.status, TillStatus::ok);
    EXPECT_EQ(till.source, "b.log");
    ASSERT_EQ(till.earlier.size(), 1u);
    EXPECT_EQ(till.earlier.runs()[0].start, "2026-12-13T03:00:00+01:00");
    EXPECT_FALSE(till.earlier.runs()[0].completed());
    EXPECT_EQ(fleet.runs, 2u);
  }
}

TEST(FleetReader, SkipsFilesThatAreNoLogs) {
  std::string binary;
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>(i * 37 % 256);
  const Fleet fleet = readLogs({{"update.yaml", "All:\n  - name: x\n"},
                                {"blob.bin", binary},
                                {"POS-01.log", currentRun(0, "POS-01")}});
  EXPECT_EQ(fleet.notLogs,
            (std::vector<std::string>{"blob.bin", "update.yaml"}));
  EXPECT_EQ(fleet.unknownLines, 0u);
  EXPECT_EQ(fleet.tills.size(), 1u);
}

TEST(FleetReader, StreamsOnSeveralThreadsAtOnce) {
  FleetReader reader;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reader, t] {
      for (int i = 0; i < 50; ++i) {
        auto stream =
            reader.openLog("POS-" + std::to_string(t * 50 + i) + ".log");
        stream->feed(currentRun(0, "POS-" + std::to_string(t * 50 + i)));
        (void)stream->end();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Fleet fleet = reader.finish(kNow, hours(36));
  EXPECT_EQ(fleet.tills.size(), 200u);
  EXPECT_EQ(fleet.runs, 200u);
  EXPECT_EQ(fleet.linesRead, 200u * 5);
}

// A stream still open when the fleet is taken is left out of it, and its
// tills come with the next; the reader reads on after each.
TEST(FleetReader, AStreamOpenAcrossFinishComesWithTheNext) {
  FleetReader reader;
  auto first = reader.openLog("POS-01.log");
  first->feed(currentRun(0, "POS-01"));
  (void)first->end();
  auto open = reader.openLog("POS-02.log");
  open->feed(currentRun(0, "POS-02"));
  const Fleet before = reader.finish(kNow, hours(36));
  EXPECT_EQ(before.tills.size(), 1u);
  EXPECT_TRUE(before.tills.contains("POS-01"));

  open->feed(currentRun(10, "POS-03"));
  (void)open->end();
  first.reset();
  open.reset();
  const Fleet after = reader.finish(kNow, hours(36));
  ASSERT_EQ(after.tills.size(), 2u);
  ASSERT_EQ(after.tills.at("POS-02").integrations.size(), 1u);
  EXPECT_EQ(after.tills.at("POS-02").integrations[0].version, "v2.4.1");
  EXPECT_EQ(after.tills.at("POS-03").status, TillStatus::ok);

  auto later = reader.openLog("POS-04.log");
  later->feed(currentRun(0, "POS-04"));
  (void)later->end();
  later.reset();
  const Fleet last = reader.finish(kNow, hours(36));
  ASSERT_EQ(last.tills.size(), 1u);
  EXPECT_EQ(last.tills.at("POS-04").integrations[0].version, "v2.4.1");
}

// A run of `host` that starts at `stamp` and finds pay-gateway current.
std::string runAt(std::string_view stamp, std::string_view host,
                  bool completed = true) {
  std::string run = std::string(stamp) + " Starting update process on host " +
                    std::string(host) + "...\n";
  if (completed) run += std::string(stamp) + " Update process completed!\n";
  return run;
}

Fleet readUpTo(std::int64_t latestStart, const std::vector<Log>& logs) {
  FleetReader reader(latestStart);
  for (const Log& log : logs) {
    auto stream = reader.openLog(log.source);
    stream->feed(log.text);
    (void)stream->end();
  }
  return reader.finish(kNow, hours(36));
}

TEST(FleetReader, RunsAheadOfTheReferenceTimeAreNeverTheLast) {
  const std::int64_t latest = kNow + 3600;
  const Fleet fleet = readUpTo(
      latest,
      {{"POS-01.log",
        // The real last night failed; a clock gone wrong once wrote a run
        // far ahead, and another a year ahead.
        start(0, "POS-01") +
            detail(1,
                   "intaller not reachable; Get \"https://localhost:7777/"
                   "api/v1/info\": Couldn't connect to server") +
            done(2) + runAt("9999-12-31T23:59:59Z", "POS-01") +
            runAt("2027-12-14T03:00:00+01:00", "POS-01")},
       {"POS-02.log", runAt("2027-12-14T03:00:00+01:00", "POS-02")},
       // Just within the allowance.
       {"POS-03.log", runAt("2026-12-14T06:59:00+01:00", "POS-03")}});
  const Till& mixed = fleet.tills.at("POS-01");
  EXPECT_EQ(mixed.status, TillStatus::failed);
  EXPECT_EQ(mixed.last.start, "2026-12-14T03:00:00+01:00");
  EXPECT_EQ(mixed.clockAheadRuns, 2u);
  EXPECT_EQ(mixed.clockAheadLatest, "9999-12-31T23:59:59Z");
  EXPECT_TRUE(mixed.earlier.empty());
  const Till& ahead = fleet.tills.at("POS-02");
  EXPECT_EQ(ahead.status, TillStatus::stale);
  EXPECT_EQ(ahead.reason,
            "clock ahead: every run starts after the reference time, the "
            "latest at 2027-12-14T03:00:00+01:00");
  EXPECT_TRUE(ahead.last.start.empty());
  EXPECT_EQ(fleet.tills.at("POS-03").clockAheadRuns, 0u);
  EXPECT_EQ(fleet.tills.at("POS-03").status, TillStatus::ok);
}

TEST(FleetReader, StampsThatNameNoInstantAreToldAndOtherFormsRead) {
  const Fleet fleet = readLogs(
      {{"bad.log", runAt("2026-02-30T03:00:00+01:00", "POS-01") +
                       runAt("2026-12-13T25:61:61+01:00", "POS-01") +
                       runAt("2026-12-13T03:00:00+99:99", "POS-02")},
       {"good.log", runAt("2026-12-14t02:00:00.250z", "POS-01") +
                        runAt("2026-12-13T02:00:00.5+01:00", "POS-03")}});
  EXPECT_TRUE(fleet.notLogs.empty());
  const Till& mixed = fleet.tills.at("POS-01");
  EXPECT_EQ(mixed.status, TillStatus::ok);
  EXPECT_EQ(mixed.last.start, "2026-12-14t02:00:00.250z");
  EXPECT_EQ(mixed.unreadableStampRuns, 2u);
  EXPECT_EQ(fleet.tills.at("POS-02").status, TillStatus::stale);
  EXPECT_EQ(fleet.tills.at("POS-02").reason,
            "no run with a readable start time");
  EXPECT_EQ(fleet.tills.at("POS-03").last.start, "2026-12-13T02:00:00.5+01:00");
  EXPECT_EQ(fleet.unreadableStamps,
            (std::vector<std::string>{
                "bad.log: 2026-02-30T03:00:00+01:00 (POS-01)",
                "bad.log: 2026-12-13T03:00:00+99:99 (POS-02)",
                "bad.log: 2026-12-13T25:61:61+01:00 (POS-01)"}));
}

TEST(FleetReader, TheSameRunReadTwiceCountsOnce) {
  const std::string night12 = runAt("2026-12-12T03:00:00+01:00", "POS-01");
  const std::string night13 = runAt("2026-12-13T03:00:00+01:00", "POS-01");
  const std::string night14 = currentRun(0, "POS-01");
  // A backup taken yesterday beside the log, and the log named twice.
  const Log backup{"POS-01.log.bak", night12 + night13};
  const Log log{"POS-01.log", night12 + night13 + night14};
  // The backup copy of a run that was cut off when it was taken.
  const Log cut{"POS-02.log.bak",
                runAt("2026-12-14T03:00:00+01:00", "POS-02", false)};
  const Log whole{"POS-02.log", runAt("2026-12-14T03:00:00+01:00", "POS-02")};
  for (const auto& logs : {std::vector<Log>{backup, log, log, cut, whole},
                           std::vector<Log>{log, whole, backup, cut, log}}) {
    const Fleet fleet = readLogs(logs);
    const Till& till = fleet.tills.at("POS-01");
    EXPECT_EQ(till.source, "POS-01.log");
    ASSERT_EQ(till.earlier.size(), 2u);
    EXPECT_EQ(till.earlier.runs()[0].start, "2026-12-12T03:00:00+01:00");
    EXPECT_EQ(till.earlier.runs()[1].start, "2026-12-13T03:00:00+01:00");
    EXPECT_EQ(fleet.tills.at("POS-02").status, TillStatus::ok);
    EXPECT_EQ(fleet.tills.at("POS-02").source, "POS-02.log");
    EXPECT_EQ(fleet.runs, 4u);
    EXPECT_EQ(fleet.duplicateRuns, 6u);
  }
}

// Runs that are not placed in time (ahead of the reference time, or with a
// start that names no instant) count once too, however often they are read.
TEST(FleetReader, CopiesOfRunsNotPlacedInTimeCountOnce) {
  const std::string log = runAt("2027-12-14T03:00:00+01:00", "POS-01") +
                          runAt("2026-02-30T03:00:00+01:00", "POS-01") +
                          runAt("2026-02-30T03:00:00+01:00", "POS-01") +
                          currentRun(0, "POS-01");
  struct Copies {
    const char* name;
    std::vector<Log> logs;
    std::uint64_t duplicates;
  };
  for (const Copies& c : {
           Copies{"once", {{"POS-01.log", log}}, 0},
           Copies{
               "a backup copy", {{"POS-01.log", log}, {"POS-01.bak", log}}, 4},
           Copies{"named twice", {{"POS-01.log", log}, {"POS-01.log", log}}, 4},
       }) {
    SCOPED_TRACE(c.name);
    const Fleet fleet = readUpTo(kNow + 3600, c.logs);
    const Till& till = fleet.tills.at("POS-01");
    EXPECT_EQ(till.clockAheadRuns, 1u);
    // Two runs of the same unreadable start, one after the other: two runs.
    EXPECT_EQ(till.unreadableStampRuns, 2u);
    EXPECT_EQ(fleet.duplicateRuns, c.duplicates);
    EXPECT_EQ(fleet.runs, 4u);
  }
}

// A run longer than the lines kept keeps its first lines, then the lines
// that tell how it ended, and says where and how many were left out.
TEST(FleetReader, ALongRunKeepsItsFailureAndCompletion) {
  std::string run =
      start(0, "POS-01") + head(0, "Version of the installer: v1.4.2");
  for (int i = 0; i < 137; ++i) {
    const std::string name = "kiosk-" + std::to_string(i);
    run += detail(1, "Checking " + name + " for available updates...") +
           detail(1, "The required version (" + name +
                         " v1.0.0) has already been installed!");
  }
  run += detail(2, "Checking pay-gateway for available updates...") +
         detail(2,
                "Failed while receiving data about integration from server. "
                "Error: there is no such version (pay-gateway v9.9.9)") +
         done(3);
  const Fleet fleet = readLogs({{"POS-01.log", run}});
  const Till& till = fleet.tills.at("POS-01");
  EXPECT_EQ(till.status, TillStatus::failed);
  ASSERT_EQ(till.lines.size(), kMaxRunLines + 2);
  EXPECT_NE(till.lines[kMaxRunLines].find("there is no such version"),
            std::string::npos);
  EXPECT_NE(till.lines.back().find("Update process completed!"),
            std::string::npos);
  // 279 lines in all: 200 kept, then 77 left out, then the last two.
  EXPECT_EQ(
      till.lineGaps,
      (std::vector<LineGap>{{static_cast<std::uint32_t>(kMaxRunLines), 77}}));
}

// A reader for the summary alone keeps no lines, and reads the same fleet.
TEST(FleetReader, WithoutLinesTheFleetIsTheSame) {
  const std::string log =
      runAt("2026-12-13T03:00:00+01:00", "POS-01") + currentRun(0, "POS-01");
  FleetReader reader(std::numeric_limits<std::int64_t>::max(), false);
  auto stream = reader.openLog("POS-01.log");
  stream->feed(log);
  (void)stream->end();
  const Fleet without = reader.finish(kNow, hours(36));
  const Fleet with = readLogs({{"POS-01.log", log}});
  const Till& till = without.tills.at("POS-01");
  EXPECT_TRUE(till.lines.empty());
  EXPECT_FALSE(with.tills.at("POS-01").lines.empty());
  EXPECT_EQ(till.status, TillStatus::ok);
  EXPECT_EQ(till.earlier.size(), 1u);
  ASSERT_EQ(till.integrations.size(), 1u);
  EXPECT_EQ(till.integrations[0].version, "v2.4.1");
}

TEST(FleetReader, EarlierRunsAreBoundedWhateverAFileHolds) {
  std::string runs;
  for (int day = 1; day <= 28; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "2026-11-%02dT%02d:00:00Z", day, hour);
      runs += runAt(stamp, "POS-01");
    }
  }
  const Fleet fleet = readLogs({{"POS-01.log", runs}});
  const Till& till = fleet.tills.at("POS-01");
  EXPECT_EQ(till.last.start, "2026-11-28T23:00:00Z");
  ASSERT_EQ(till.earlier.size(), kEarlierRunsKept);
  EXPECT_EQ(till.earlier.back().start, "2026-11-28T22:00:00Z");
  EXPECT_EQ(fleet.runs, 28u * 24);
  EXPECT_EQ(fleet.duplicateRuns, 0u);
}

TEST(FleetReader, TheReportsOwnOutputsAreNotRead) {
  FleetReader reader;
  const auto readOne = [&](std::string source, std::string_view text) {
    auto stream = reader.openLog(std::move(source));
    stream->feed(text);
    return stream->end();
  };
  EXPECT_TRUE(readOne("fleet.json", R"({"generatedAt":"2026-12-14T07:00:00Z",)"
                                    "\n" +
                                        runAt("2026-12-14T03:00:00Z", "X"))
                  .ownReport);
  EXPECT_TRUE(
      readOne("fleet.csv", "host,lastRun,status,integration\r\n").ownReport);
  EXPECT_TRUE(readOne("fleet.html", "<!DOCTYPE html>\n<html>").ownReport);
  EXPECT_TRUE(readOne("notes.txt", "hello\n").notLog);
  EXPECT_EQ(readOne("POS-01.log", currentRun(0, "POS-01")).runs, 1u);
  const Fleet fleet = reader.finish(kNow, hours(36));
  EXPECT_EQ(fleet.ownReports, (std::vector<std::string>{
                                  "fleet.csv", "fleet.html", "fleet.json"}));
  EXPECT_EQ(fleet.notLogs, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(fleet.tills.size(), 1u);
}

}  // namespace
}  // namespace vorlo::fleetlogs
