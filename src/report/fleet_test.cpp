#include "report/fleet.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timestamp.h"

namespace vorlo::report {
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

// An earlier run's end is marked on its start, which reads as before.
TEST(PackedStamp, MarksChangeNeitherTheTextNorTheInstantNorWhatItEquals) {
  static_assert(sizeof(EarlierRun) == 12);
  for (const std::string_view text :
       {"2026-12-14T02:00:00+01:00", "2026-12-14t02:00:00.999999999z"}) {
    for (const bool completed : {false, true}) {
      for (const bool failed : {false, true}) {
        const EarlierRun run(PackedStamp(text), completed, failed);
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
  EXPECT_EQ(pool.hold(" Checking pay-gateway...").data(),
            pool.hold(std::string(" Checking ") + "pay-gateway...").data());
}

}  // namespace
}  // namespace vorlo::report
