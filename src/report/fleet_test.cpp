#include "report/fleet.h"

#include <gtest/gtest.h>

#include <string_view>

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

}  // namespace
}  // namespace vorlo::report
