#include "fleetlogs/earlier_runs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fleetlogs/fleet.h"

namespace vorlo::fleetlogs {
namespace {

struct Added {
  std::string start;
  bool completed = true;
  bool failed = false;
};

// `count` nightly runs from 2026-11-01 on, at 02:00 and a few seconds.
std::vector<Added> nightly(int count, const char* zone = "+01:00") {
  std::vector<Added> runs;
  for (int night = 0; night < count; ++night) {
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "2026-%02d-%02dT02:00:%02d%s",
                  11 + night / 30, 1 + night % 30, (night * 7) % 60, zone);
    runs.push_back({text.data(), night % 3 != 0, night % 5 == 0});
  }
  return runs;
}

struct Case {
  const char* name;
  std::vector<Added> runs;
  bool ascending;
};

std::vector<Added> held(const EarlierRuns& runs) {
  std::vector<Added> out;
  for (const RunRecord& run : runs) {
    out.push_back({std::string(run.start.unpacked().view()), run.completed(),
                   run.failed()});
  }
  return out;
}

EarlierRuns made(const std::vector<Added>& runs) {
  EarlierRuns out;
  for (const Added& run : runs)
    out.push_back({PackedStamp(run.start), run.completed, run.failed});
  return out;
}

bool operator==(const Added& a, const Added& b) {
  return a.start == b.start && a.completed == b.completed &&
         a.failed == b.failed;
}

void PrintTo(const Added& run, std::ostream* out) {
  *out << run.start << (run.completed ? " completed" : "")
       << (run.failed ? " failed" : "");
}

const std::vector<Case> kCases = {
    {"nightly", nightly(40), true},
    {"out of order",
     {{"2026-12-14T02:00:00+01:00"},
      {"2026-12-12T02:00:00+01:00", false},
      {"2026-12-13T02:00:05+01:00", true, true}},
     false},
    {"copies",
     {{"2026-12-13T02:00:00+01:00", false},
      {"2026-12-13T02:00:00+01:00", true, true},
      {"2026-12-13T02:00:00+01:00"}},
     false},
    {"another offset, Z, a fraction, lower case, in the middle",
     {{"2026-12-10T02:00:00+01:00"},
      {"2026-12-11T03:00:00+02:00"},
      {"2026-12-12T01:00:00Z"},
      {"2026-12-13T01:00:00z"},
      {"2026-12-14t02:00:00+01:00"},
      {"2026-12-15T02:00:00.25+01:00", true, true},
      {"2026-12-16T02:00:00.25+01:00"},
      {"2026-12-17T02:00:00.250+01:00"},
      {"2026-12-18T02:00:00-05:00"},
      {"2026-12-19T02:00:00-00:00"},
      {"2026-12-20T02:00:00+01:00"}},
     true},
    {"years apart, and back",
     {{"0001-01-01T00:00:00Z"},
      {"2026-12-14T01:00:00Z"},
      {"9999-12-31T23:59:59Z"},
      {"2026-12-15T01:00:00Z"},
      {"0000-03-01T00:00:00+14:00"}},
     false},
    {"month and year ends, a leap day and a leap second",
     {{"2024-02-28T23:59:59+01:00"},
      {"2024-02-29T23:59:59+01:00"},
      {"2024-03-01T00:00:00+01:00"},
      {"2016-12-31T23:59:59Z"},
      {"2016-12-31T23:59:60Z"},
      {"2017-01-01T00:00:00Z"},
      {"2024-12-31T23:00:00+01:00"},
      {"2025-01-01T00:00:00+01:00"}},
     false},
    {"a stamp that names no instant",
     {{"2026-12-13T02:00:00+01:00"},
      {"not a time", false},
      {"not a time either"},
      {"2026-12-14T02:00:00+01:00"}},
     false},
    {"one", {{"2026-12-13T02:00:00+01:00", true, true}}, true},
};

TEST(EarlierRunsTest, GivesBackEachRunAsAddedWithItsMarks) {
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    std::vector<Added> expected;
    for (const Added& run : test.runs) {
      // An unreadable stamp is held empty.
      expected.push_back({PackedStamp(run.start).empty() ? "" : run.start,
                          run.completed, run.failed});
    }
    EarlierRuns runs = made(test.runs);
    EXPECT_EQ(runs.size(), test.runs.size());
    EXPECT_EQ(held(runs), expected);
    EXPECT_EQ(runs.ascending(), test.ascending);
    EXPECT_EQ(held(EarlierRuns{runs.back()}), std::vector{expected.back()});
    runs.shrink_to_fit();
    EXPECT_EQ(held(runs), expected);
    const EarlierRuns copy = runs;
    EXPECT_EQ(held(copy), expected);
    // Twice over: the second time after the first.
    runs.append(copy);
    std::vector<Added> twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(held(runs), twice);
    EXPECT_FALSE(runs.ascending());
    for (std::size_t drop = 0; drop <= twice.size(); ++drop) {
      EarlierRuns kept = runs;
      kept.dropOldest(drop);
      EXPECT_EQ(
          held(kept),
          std::vector<Added>(twice.begin() + static_cast<std::ptrdiff_t>(drop),
                             twice.end()));
      EXPECT_EQ(kept.size(), twice.size() - drop);
      kept.push_back({PackedStamp("2027-01-01T02:00:00+01:00"), true, false});
      EXPECT_EQ(held(kept).back(), (Added{"2027-01-01T02:00:00+01:00"}));
    }
  }
}

// A month of nightly runs in about four bytes a night, not 12, and no room
// for more held after all are in.
TEST(EarlierRunsTest, HoldsNightlyRunsInAFewBytesEach) {
  for (const char* zone : {"+01:00", "Z", "-09:30"}) {
    EarlierRuns runs = made(nightly(30, zone));
    runs.shrink_to_fit();
    EXPECT_LE(runs.bytes(), 4 * 30U) << zone;
    runs.dropOldest(20);
    runs.shrink_to_fit();
    EXPECT_EQ(runs.bytes(), 12 + 13 + 9 * 3U) << zone;
  }
  EXPECT_EQ(EarlierRuns().bytes(), 0U);
}

}  // namespace
}  // namespace vorlo::fleetlogs
