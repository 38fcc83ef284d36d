#include "report/till_history.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/timestamp.h"

namespace vorlo::report {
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

const std::string kLog = "POS-01.log";
// The texts of the integrations read in these tests.
TextPool kTexts;
const std::string kCopy = "POS-01.log.bak";

TEST(TillHistoryTest, TheNewestRunIsTheLastWhateverTheOrderRead) {
  const RunData runs[] = {run("2026-12-13T03:00:00+01:00"),
                          run("2026-12-14T03:00:00+01:00", true),
                          run("2026-12-12T03:00:00+01:00")};
  for (const auto& order :
       {std::array{0, 1, 2}, std::array{2, 1, 0}, std::array{1, 0, 2}}) {
    TillHistory till;
    for (const int i : order) {
      till.addRun(runs[i],
                  {runs[i].startSeconds, &kLog, static_cast<std::uint64_t>(i)},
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
  log.addRun(earlier, {earlier.startSeconds, &kLog, 1}, kTexts);
  log.addRun(last, {last.startSeconds, &kLog, 2}, kTexts);
  TillHistory copy;
  copy.addRun(earlier, {earlier.startSeconds, &kCopy, 1}, kTexts);
  copy.addRun(last, {last.startSeconds, &kCopy, 2}, kTexts);
  log.absorb(copy, kTexts);
  log.compact();
  EXPECT_EQ(log.till().earlier.size(), 1U);
  EXPECT_EQ(log.duplicates, 2U);
  EXPECT_EQ(log.lastAlsoIn.size(), 1U);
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

// An integration's version is the newest one known; its outcome that of the
// newest run that checked it, which it names.
TEST(TillHistoryTest, EachIntegrationKeepsTheRunItWasSeenIn) {
  const RunData failed = run("2026-12-13T03:00:00+01:00", true, "v2.4.1");
  const RunData unchecked = run("2026-12-14T03:00:00+01:00");
  TillHistory till;
  till.addRun(unchecked, {unchecked.startSeconds, &kLog, 2}, kTexts);
  till.addRun(failed, {failed.startSeconds, &kLog, 1}, kTexts);
  ASSERT_EQ(till.till().integrations.size(), 1U);
  const IntegrationState& pay = till.till().integrations.front();
  EXPECT_EQ(pay.version, "v2.4.1");
  EXPECT_EQ(pay.outcome, Outcome::failed);
  EXPECT_EQ(pay.seenIn, "2026-12-13T03:00:00+01:00");
  EXPECT_EQ(till.till().last.start, "2026-12-14T03:00:00+01:00");
}

}  // namespace
}  // namespace vorlo::report
