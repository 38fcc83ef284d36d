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

}  // namespace
}  // namespace vorlo
