#include "fleetlogs/till_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/timestamp.h"

namespace vorlo::fleetlogs {
namespace {

// A finished run of POS-01 at `stamp`; `pay` names pay-gateway's version
// when the run knew it ("-" for a run that did not check it).
RunData run(const std::string& stamp, bool failed = false,
            const std::string& pay = "-") {
  RunData data;
  data.host = "POS-01";
  data.start = stamp;
  data.startSeconds = parseTimestamp(stamp)->unixSeconds;
  data.completed = true;
  data.failed = failed;
  if (pay != "-") {
    RunIntegration in;
    in.name = "pay-gateway";
    in.versionKnown = true;
    in.version = pay;
    in.outcome = failed ? Outcome::failed : Outcome::current;
    data.integrations.push_back(in);
    data.integrationCount = 1;
  }
  return data;
}

// The texts of the integrations read in these tests.
TextPool kTexts;
const PooledText kLog = kTexts.name("POS-01.log");
const PooledText kCopy = kTexts.name("POS-01.log.bak");

TEST(TillHistoryTest, TheNewestRunIsTheLastWhateverTheOrderRead) {
  const RunData runs[] = {run("2026-12-13T03:00:00+01:00"),
                          run("2026-12-14T03:00:00+01:00", true),
                          run("2026-12-12T03:00:00+01:00")};
  for (const auto& order :
       {std::array{0, 1, 2}, std::array{2, 1, 0}, std::array{1, 0, 2}}) {
    TillHistory till;
    for (const int i : order) {
      till.addRun(runs[i],
                  {runs[i].startSeconds, kLog, static_cast<std::uint32_t>(i)},
                  kTexts);
    }
    till.compact();
    EXPECT_EQ(till.till().last.start, "2026-12-14T03:00:00+01:00");
    EXPECT_TRUE(till.last.failed);
    ASSERT_EQ(till.till().earlier.size(), 2U);
    EXPECT_EQ(till.till().earlier.runs()[0].start, "2026-12-12T03:00:00+01:00");
    EXPECT_EQ(till.duplicates, 0U);
  }
}

TEST(TillHistoryTest, ACopyOfARunCountsOnce) {
  const RunData earlier = run("2026-12-13T03:00:00+01:00");
  const RunData last = run("2026-12-14T03:00:00+01:00");
  TillHistory log;
  log.addRun(earlier, {earlier.startSeconds, kLog, 1}, kTexts);
  log.addRun(last, {last.startSeconds, kLog, 2}, kTexts);
  TillHistory copy;
  copy.addRun(earlier, {earlier.startSeconds, kCopy, 1}, kTexts);
  copy.addRun(last, {last.startSeconds, kCopy, 2}, kTexts);
  log.absorb(copy, kTexts);
  log.compact();
  EXPECT_EQ(log.till().earlier.size(), 1U);
  EXPECT_EQ(log.duplicates, 2U);
  EXPECT_EQ(log.lastAlsoIn().size(), 1U);
  // Runs not placed in time, read twice.
  TillHistory ahead;
  EXPECT_TRUE(ahead.noteAhead(run("2027-06-01T03:00:00+01:00")));
  EXPECT_FALSE(ahead.noteAhead(run("2027-06-01T03:00:00+01:00")));
  EXPECT_TRUE(ahead.noteUnreadable("2026-02-30T03:00:00+01:00#0"));
  EXPECT_TRUE(ahead.noteUnreadable("2026-02-30T03:00:00+01:00#1"));
  EXPECT_FALSE(ahead.noteUnreadable("2026-02-30T03:00:00+01:00#0"));
  EXPECT_EQ(ahead.till().clockAheadRuns, 1U);
  EXPECT_EQ(ahead.till().unreadableStampRuns, 2U);
  EXPECT_EQ(ahead.duplicates, 2U);
}

// The earlier runs of a till however its runs were read: oldest first, each
// once (a copy that completed before one that did not), the last run not
// among them, the newest kEarlierRunsKept.
TEST(TillHistoryTest, CompactKeepsEachEarlierRunOnceOldestFirst) {
  // `count` nightly runs from 2026-10-01 on.
  const auto nights = [](int count, int first = 0) {
    std::vector<std::string> stamps;
    for (int night = first; night < first + count; ++night) {
      const std::chrono::year_month_day date{
          std::chrono::sys_days{std::chrono::year(2026) / 10 / 1} +
          std::chrono::days(night)};
      std::array<char, 32> text{};
      std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT02:00:%02d+01:00",
                    int(date.year()), unsigned(date.month()),
                    unsigned(date.day()), night % 60);
      stamps.emplace_back(text.data());
    }
    return stamps;
  };
  struct Case {
    const char* name;
    // The runs of each file, in the order read; "!" at the end: not completed.
    std::vector<std::vector<std::string>> files;
    std::vector<std::string> earlier;
    std::uint64_t duplicates;
  };
  std::vector<std::string> twice = nights(80);
  const std::vector<std::string> again = twice;
  twice.insert(twice.end(), again.begin(), again.end());
  std::vector<std::string> reversed = nights(70);
  std::ranges::reverse(reversed);
  const std::vector<Case> cases = {
      {"a month, in order", {nights(30)}, nights(29), 0},
      {"out of order",
       {{"2026-12-13T02:00:00+01:00", "2026-12-11T02:00:00+01:00",
         "2026-12-14T02:00:00+01:00", "2026-12-12T02:00:00+01:00"}},
       {"2026-12-11T02:00:00+01:00", "2026-12-12T02:00:00+01:00",
        "2026-12-13T02:00:00+01:00"},
       0},
      {"copies, the completed one kept",
       {{"2026-12-12T02:00:00+01:00!", "2026-12-12T02:00:00+01:00",
         "2026-12-13T02:00:00+01:00", "2026-12-12T02:00:00+01:00!",
         "2026-12-14T02:00:00+01:00"}},
       {"2026-12-12T02:00:00+01:00", "2026-12-13T02:00:00+01:00"},
       2},
      {"a copy of the last, as an earlier run",
       {{"2026-12-12T02:00:00+01:00", "2026-12-14T02:00:00+01:00!"},
        {"2026-12-13T02:00:00+01:00", "2026-12-14T02:00:00+01:00"}},
       {"2026-12-12T02:00:00+01:00", "2026-12-13T02:00:00+01:00"},
       1},
      {"other offsets and forms, before the one before them",
       {{"2026-12-12T02:00:00+01:00", "2026-12-12T00:30:00Z",
         "2026-12-12t01:45:00.5+01:00", "2026-12-11T20:00:00-05:00",
         "2026-12-14T02:00:00+01:00"}},
       // The last two at the same instant, in the order of their texts.
       {"2026-12-12T00:30:00Z", "2026-12-12t01:45:00.5+01:00",
        "2026-12-11T20:00:00-05:00", "2026-12-12T02:00:00+01:00"},
       0},
      {"years apart",
       {{"2030-01-01T02:00:00Z", "0001-01-01T02:00:00Z", "2026-12-14T02:00:00Z",
         "9999-01-01T02:00:00Z"}},
       {"0001-01-01T02:00:00Z", "2026-12-14T02:00:00Z", "2030-01-01T02:00:00Z"},
       0},
      {"more than are kept, in order",
       {nights(100)},
       nights(static_cast<int>(kEarlierRunsKept), 99 - 62),
       0},
      {"more than are kept, newest first",
       {reversed},
       nights(static_cast<int>(kEarlierRunsKept), 69 - 62),
       0},
      {"a file read twice", {twice}, nights(62, 79 - 62), 80},
      {"a file read twice, as two",
       {nights(80), nights(80)},
       nights(62, 79 - 62),
       80},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TillHistory till;
    for (std::size_t file = 0; file < test.files.size(); ++file) {
      const PooledText source =
          kTexts.name("POS-01.log." + std::to_string(file));
      TillHistory read;
      std::uint32_t index = 0;
      for (std::string stamp : test.files[file]) {
        const bool cutOff = stamp.ends_with('!');
        if (cutOff) stamp.pop_back();
        RunData data = run(stamp);
        data.completed = !cutOff;
        read.addRun(data, {data.startSeconds, source, index++}, kTexts);
      }
      till.absorb(read, kTexts);
    }
    till.compact();
    std::vector<std::string> earlier;
    for (const RunRecord& held : till.till().earlier) {
      earlier.emplace_back(held.start.unpacked().view());
      EXPECT_TRUE(held.completed()) << earlier.back();
    }
    EXPECT_EQ(earlier, test.earlier);
    EXPECT_EQ(till.duplicates, test.duplicates);
  }
}

// An integration's version is the newest one known; its outcome that of the
// newest run that checked it, which it names.
TEST(TillHistoryTest, EachIntegrationKeepsTheRunItWasSeenIn) {
  const RunData failed = run("2026-12-13T03:00:00+01:00", true, "v2.4.1");
  const RunData unchecked = run("2026-12-14T03:00:00+01:00");
  TillHistory till;
  till.addRun(unchecked, {unchecked.startSeconds, kLog, 2}, kTexts);
  till.addRun(failed, {failed.startSeconds, kLog, 1}, kTexts);
  ASSERT_EQ(till.till().integrations.size(), 1U);
  const IntegrationState& pay = till.till().integrations.front();
  EXPECT_EQ(pay.version, "v2.4.1");
  EXPECT_EQ(pay.outcome, Outcome::failed);
  EXPECT_EQ(pay.seenIn, "2026-12-13T03:00:00+01:00");
  EXPECT_EQ(till.till().last.start, "2026-12-14T03:00:00+01:00");
}

}  // namespace
}  // namespace vorlo::fleetlogs
