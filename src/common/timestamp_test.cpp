#include "common/timestamp.h"

#include <gtest/gtest.h>

namespace vorlo {
namespace {

std::tm makeTm(int year, int month, int day, int hour, int minute, int second) {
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
  EXPECT_EQ(formatTimestamp(tm, 345 * 60), "2024-03-05T07:08:09+05:45");
}

TEST(Timestamp, ReadsBackWhatItWrites) {
  struct Case {
    const char* stamp;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-14T03:00:01+01:00", 1797213601},
      {"2026-12-14T02:00:01Z", 1797213601},
      {"2024-02-29T23:59:59-05:30", 1709270999},
      {"2026-12-14T03:00:01", std::nullopt},
      {"2026-12-14T03:00:01+0100", std::nullopt},
      {"2026-13-14T03:00:01Z", std::nullopt},
      {"2026-12-14 03:00:01Z", std::nullopt},
      {"2026-12-14T03:00:01Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseTimestamp(c.stamp), c.seconds) << c.stamp;
  }
  EXPECT_EQ(timestampLength("2026-12-14T03:00:01+01:00 text"), 25u);
  EXPECT_EQ(timestampLength("2026-12-14T03:00:01Z text"), 20u);
  EXPECT_EQ(timestampLength("2026-12-14T03:00"), 0u);
}

}  // namespace
}  // namespace vorlo
