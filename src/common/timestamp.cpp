#include "common/timestamp.h"

#include <cstdio>
#include <cstdlib>

namespace vorlo {

std::string formatTimestamp(const std::tm& local, long utcOffsetSeconds) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  std::string result = stamp;
  if (utcOffsetSeconds == 0) {
    result += 'Z';
    return result;
  }
  const char sign = utcOffsetSeconds < 0 ? '-' : '+';
  const long minutes = std::labs(utcOffsetSeconds) / 60;
  char offset[48];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", sign, minutes / 60,
                minutes % 60);
  result += offset;
  return result;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number written by the digits text[from, from + count).
int digitsAt(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(int year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int yearOfEra = year - era * 400;
  const int dayOfYear =
      (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
}

}  // namespace

std::size_t timestampLength(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1) return 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return 0;
  }
  const char zone = text[kShape.size()];
  if (zone == 'Z') return kShape.size() + 1;
  if ((zone != '+' && zone != '-') || text.size() < kShape.size() + 6) return 0;
  const std::string_view offset = text.substr(kShape.size() + 1, 5);
  if (!isDigit(offset[0]) || !isDigit(offset[1]) || offset[2] != ':' ||
      !isDigit(offset[3]) || !isDigit(offset[4])) {
    return 0;
  }
  return kShape.size() + 6;
}

std::optional<std::int64_t> parseTimestamp(std::string_view stamp) {
  if (stamp.empty() || timestampLength(stamp) != stamp.size())
    return std::nullopt;
  const int month = digitsAt(stamp, 5, 2);
  const int day = digitsAt(stamp, 8, 2);
  const int hours = digitsAt(stamp, 11, 2);
  const int minutes = digitsAt(stamp, 14, 2);
  const int seconds = digitsAt(stamp, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hours > 23 ||
      minutes > 59 || seconds > 60) {
    return std::nullopt;
  }
  std::int64_t instant =
      daysFromCivil(digitsAt(stamp, 0, 4), month, day) * 86400 +
      std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60 + seconds;
  if (stamp[19] != 'Z') {
    const int offset =
        digitsAt(stamp, 20, 2) * 3600 + digitsAt(stamp, 23, 2) * 60;
    instant -= stamp[19] == '+' ? offset : -offset;
  }
  return instant;
}

}  // namespace vorlo
