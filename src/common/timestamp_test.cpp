#include "common/timestamp.h"

#include <gtest/gtest.h>

namespace vorlo {
namespace {

std::tm makeTm(int year, int month, int day, int hour, int minute, int second) {
  // Fields that are not set below stay zero.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

TEST(Timestamp, FormatsOffsetsAndZulu) {
  const std::tm tm = makeTm(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(formatTimestamp(tm, 0), "2024-03-05T07:08:09Z");
  EXPECT_EQ(formatTimestamp(tm, 3 * 3600), "2024-03-05T07:08:09+03:00");
  EXPECT_EQ(formatTimestamp(tm, -(5 * 3600 + 30 * 60)),
            "2024-03-05T07:08:09-05:30");
  // 345 minutes are 5 * 60 + 45, an offset that is not on a full or half hour.
  EXPECT_EQ(formatTimestamp(tm, 345 * 60), "2024-03-05T07:08:09+05:45");
}

TEST(Timestamp, ReadsBackInstantAndOffset) {
  struct Case {
    const char* text;
    std::int64_t unixSeconds;
    long offset;
  };
  for (const Case& c : {
           // The three December cases are one instant in different offsets: 07:00 at +01:00, 06:00
           // UTC, and 23:30 of the day before at -06:30.
           Case{"1970-01-01T00:00:00Z", 0, 0},
           Case{"2026-12-14T07:00:00+01:00", 1797228000, 3600},
           Case{"2026-12-14T06:00:00.123456z", 1797228000, 0},
           Case{"2026-12-13T23:30:00-06:30", 1797228000, -23400},
           Case{"2024-02-29t12:00:00Z", 1709208000, 0},
       }) {
    const auto parsed = parseTimestamp(c.text);
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->unixSeconds, c.unixSeconds) << c.text;
    EXPECT_EQ(parsed->utcOffsetSeconds, c.offset) << c.text;
  }
  // Each text breaks one rule, such as a missing zone, a leap day in 2026 or hour 24. The last
  // begins with a full-width digit, whose UTF-8 bytes are not ASCII digits.
  for (const char* bad :
       {"", "2026-12-14", "2026-12-14T07:00:00", "2026-12-14 07:00:00Z",
        "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-14T24:00:00Z",
        "2026-12-14T07:00:00+1:00", "2026-12-14T07:00:00Zx",
        "2026-12-14T07:00:00.Z", "２026-12-14T07:00:00Z"}) {
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  }
  const std::tm tm = makeTm(2026, 12, 14, 7, 0, 0);
  EXPECT_EQ(parseTimestamp(formatTimestamp(tm, 3600))->unixSeconds, 1797228000);
}

TEST(Timestamp, MeasuresTheStampAtTheFrontOfALine) {
  // 19 bytes of date and time plus 6 of offset; the text behind them is not counted.
  EXPECT_EQ(timestampLength("2026-12-14T03:00:01+01:00 text"), 25u);
  EXPECT_EQ(timestampLength("2026-12-14T03:00:01Z text"), 20u);
  EXPECT_EQ(timestampLength("2026-12-14T03:00"), 0u);
  EXPECT_EQ(timestampLength("2026-12-14 03:00:01Z"), 0u);
  // The forms parseTimestamp reads are measured whole.
  EXPECT_EQ(timestampLength("2026-12-14t03:00:01.5z text"), 22u);
  EXPECT_EQ(timestampLength("2026-12-14T03:00:01.123456789-05:00 x"), 35u);
  // Ten fraction digits are one more than kLongestFraction, so the result is 0 and not a shortened
  // length.
  EXPECT_EQ(timestampLength("2026-12-14T03:00:01.1234567890Z"), 0u);
  EXPECT_EQ(timestampLength("2026-12-14T03:00:01.Z"), 0u);
  // The shape only: a date that does not exist is still a stamp's shape.
  EXPECT_EQ(timestampLength("2026-02-30T25:61:61+99:99 x"), 25u);
}

TEST(Timestamp, CountsDaysBothWays) {
  const struct {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  } cases[] = {{1970, 1, 1, 0},      {1969, 12, 31, -1},
               {2000, 2, 29, 11016}, {2026, 12, 14, 20801},
               {1, 1, 1, -719162},   {9999, 12, 31, 2932896},
               {2100, 3, 1, 47541}};
  for (const auto& c : cases) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days) << c.year;
    const CivilDate date = civilFromDays(c.days);
    EXPECT_EQ(date.year, c.year);
    EXPECT_EQ(date.month, c.month);
    EXPECT_EQ(date.day, c.day);
  }
}

}  // namespace
}  // namespace vorlo
