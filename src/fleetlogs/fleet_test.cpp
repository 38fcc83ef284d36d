#include "fleetlogs/fleet.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timestamp.h"

namespace vorlo::fleetlogs {
namespace {

TEST(PackedStamp, HoldsEachFormOfALogEntrysTimeStampExactly) {
  for (const std::string_view text :
       {"2026-12-14T02:00:00+01:00", "2026-12-14t02:00:00.250z",
        "2026-12-13T02:00:00.5-05:30", "2026-12-14T02:00:00Z",
        "2026-12-14T02:00:00.123456789+14:00", ""}) {
    const PackedStamp stamp(text);
    EXPECT_EQ(stamp.unpacked().view(), text);
    EXPECT_EQ(stamp.empty(), text.empty());
  }
}

TEST(PackedStamp, IsTheSameWhereTheTextIsTheSame) {
  EXPECT_EQ(PackedStamp("2026-12-14T02:00:00Z"),
            PackedStamp("2026-12-14T02:00:00Z"));
  EXPECT_NE(PackedStamp("2026-12-14T02:00:00Z"),
            PackedStamp("2026-12-14t02:00:00Z"));
  EXPECT_NE(PackedStamp("2026-12-14T02:00:00Z"),
            PackedStamp("2026-12-14T02:00:00z"));
  EXPECT_NE(PackedStamp("2026-12-14T02:00:00+01:00"),
            PackedStamp("2026-12-14T02:00:00+01:0"));
}

TEST(PackedStamp, NamesTheInstantOfItsText) {
  for (const std::string_view text :
       {"2026-12-14T02:00:00+01:00", "2026-12-14t02:00:00.250z",
        "2026-12-13T02:00:00.5-05:30", "1999-02-28T23:59:60-00:00",
        "2026-12-14T02:00:00.123456789+14:00"}) {
    const auto parsed = parseTimestamp(text);
    EXPECT_EQ(PackedStamp(text).seconds(), parsed->unixSeconds) << text;
    EXPECT_EQ(PackedStamp(text).localSeconds(),
              parsed->unixSeconds + parsed->utcOffsetSeconds)
        << text;
  }
  EXPECT_EQ(PackedStamp("1999-02-28T23:59:60-00:00").unpacked().view(),
            "1999-02-28T23:59:60-00:00");
}

TEST(PackedStamp, HoldsATextOfAnotherShapeAsEmpty) {
  EXPECT_TRUE(PackedStamp("2026-12-14 02:00:00").empty());
  // No real instant.
  EXPECT_TRUE(PackedStamp("2026-02-30T02:00:00Z").empty());
  EXPECT_TRUE(PackedStamp("2026-12-14T02:00:00+01:0").empty());
  EXPECT_TRUE(PackedStamp(std::string_view("2026-12-14T02:00:00.1234567890123"
                                           "+01:00"))
                  .empty());
}

// A stamp shifted keeps its offset, form and fraction, and names the
// instant so many seconds away.
TEST(PackedStamp, ShiftedKeepsItsFormAndNamesTheInstantThatFarAway) {
  struct Case {
    std::string_view from;
    std::int64_t seconds;
    std::string_view to;
  };
  for (const Case& test : {
           Case{"2026-12-14T02:00:00+01:00", 0, "2026-12-14T02:00:00+01:00"},
           Case{"2026-12-14T02:00:00+01:00", 86400 + 7,
                "2026-12-15T02:00:07+01:00"},
           Case{"2026-12-14T02:00:00+01:00", -86400 - 7,
                "2026-12-13T01:59:53+01:00"},
           Case{"2026-12-14t23:59:59.25z", 1, "2026-12-15t00:00:00.25z"},
           Case{"2026-11-30T02:00:00-05:30", 86400,
                "2026-12-01T02:00:00-05:30"},
           Case{"2026-12-31T23:00:00+14:00", 3600, "2027-01-01T00:00:00+14:00"},
           Case{"2024-02-28T02:00:00Z", 86400, "2024-02-29T02:00:00Z"},
           Case{"2023-02-28T02:00:00Z", 86400, "2023-03-01T02:00:00Z"},
           Case{"2026-03-01T00:00:00Z", -1, "2026-02-28T23:59:59Z"},
           Case{"0001-01-01T00:00:00Z", 315537897599, "9999-12-31T23:59:59Z"},
           // A leap second reads as the next minute.
           Case{"2016-12-31T23:59:60Z", 0, "2017-01-01T00:00:00Z"},
           // Outside the years of four digits, and an empty stamp.
           Case{"9999-12-31T23:59:59Z", 1, ""},
           Case{"0000-01-01T00:00:00Z", -1, ""},
           Case{"", 86400, ""},
       }) {
    const PackedStamp shifted = PackedStamp(test.from).shifted(test.seconds);
    EXPECT_EQ(shifted.unpacked().view(), test.to) << test.from;
    if (!test.to.empty()) {
      EXPECT_EQ(shifted.seconds(), PackedStamp(test.to).seconds());
    }
  }
  PackedStamp marked("2026-12-14T02:00:00Z");
  marked.mark(1, true);
  EXPECT_TRUE(marked.shifted(86400).marked(1));
  EXPECT_FALSE(marked.shifted(86400).marked(0));
}

// An earlier run's end is marked on its start, which reads as before.
TEST(PackedStamp, MarksChangeNeitherTheTextNorTheInstantNorWhatItEquals) {
  static_assert(sizeof(RunRecord) == 12);
  for (const std::string_view text :
       {"2026-12-14T02:00:00+01:00", "2026-12-14t02:00:00.999999999z"}) {
    for (const bool completed : {false, true}) {
      for (const bool failed : {false, true}) {
        const RunRecord run(PackedStamp(text), completed, failed);
        EXPECT_EQ(run.completed(), completed);
        EXPECT_EQ(run.failed(), failed);
        EXPECT_EQ(run.start.unpacked(), text);
        EXPECT_EQ(run.start, PackedStamp(text));
        EXPECT_EQ(run.startSeconds(), PackedStamp(text).seconds());
      }
    }
  }
}

// The bytes of `lines` one after another, and where each ends.
std::pair<std::string, std::vector<std::uint32_t>> framed(
    const std::vector<std::string>& lines) {
  std::pair<std::string, std::vector<std::uint32_t>> out;
  for (const std::string& line : lines) {
    out.first += line;
    out.second.push_back(static_cast<std::uint32_t>(out.first.size()));
  }
  return out;
}

// Two tills' runs: the same lines but for their stamps; one line shares
// more than the stamp, one is empty, one shorter than a stamp.
TEST(RunLines, GivesBackEachLineWholeAndHoldsWhatRepeatsOnce) {
  const std::vector<std::string> linesA = {
      "2026-12-14T02:00:00+01:00 Checking pay-gateway...",
      "2026-12-14T02:00:00+01:00 Checking pay-gateway..., and more", "",
      "2026"};
  const std::vector<std::string> linesB = {
      "2026-12-15T02:00:07+01:00 Checking pay-gateway...",
      "2026-12-15T02:00:09+01:00 Update process completed!"};
  TextPool pool;
  const auto [bytesA, endsA] = framed(linesA);
  const auto [bytesB, endsB] = framed(linesB);
  const RunLines a(bytesA, endsA, pool);
  const RunLines b(bytesB, endsB, pool);
  ASSERT_EQ(a.size(), linesA.size());
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end()), linesA);
  EXPECT_EQ(std::vector<std::string>(b.begin(), b.end()), linesB);
  EXPECT_EQ(a[1], linesA[1]);
  EXPECT_EQ(a.back(), "2026");
  EXPECT_EQ(a.bytes(), bytesA.size());
  EXPECT_EQ(a, RunLines(bytesA, endsA, pool));
  EXPECT_EQ(b, RunLines({linesB[0], linesB[1]}));
  EXPECT_NE(a, b);
  // The rest of a line after its stamp is held once for both runs.
  EXPECT_EQ(pool.intern(" Checking pay-gateway...").data(),
            pool.intern(std::string(" Checking ") + "pay-gateway...").data());
}

}  // namespace
}  // namespace vorlo::fleetlogs
