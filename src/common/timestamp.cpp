#include "common/timestamp.h"

#include <cstdio>
#include <cstdlib>

namespace vorlo {
namespace {

// Reads exactly `width` decimal digits at `text[at]`; empty otherwise.
std::optional<int> digitsAt(std::string_view text, std::size_t at,
                            std::size_t width) {
  // Tells a text that is too short from a bad digit in no way: both give empty. Callers may rely
  // on a value meaning that these bytes exist.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool leapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, as it indexes the table.
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// The clock fields are printed as given; the offset is only appended, not applied to them.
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
  // The sign is written separately, so the division works on the magnitude: -19800 seconds give
  // 330 minutes, printed as "-05:30".
  const long minutes = std::labs(utcOffsetSeconds) / 60;
  char offset[48];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", sign, minutes / 60,
                minutes % 60);
  result += offset;
  return result;
}

std::size_t timestampLength(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.frac] then Z or +HH:MM / -HH:MM, "T" and "Z" in
  // either case. Every line of a fleet's logs is tried, so the fixed shape
  // is checked position by position, with no loop over a pattern.
  static constexpr std::size_t kShapeBytes = 19;
  const auto isDigit = [](char c) {
    // Characters below '0' wrap to large values, so one comparison covers both ends of the range.
    return static_cast<unsigned char>(c - '0') <= 9;
  };
  // One byte beyond the fixed shape must exist, as a zone or a dot is read there.
  if (text.size() < kShapeBytes + 1) return 0;
  const char* const c = text.data();
  const bool shape =
      isDigit(c[0]) && isDigit(c[1]) && isDigit(c[2]) && isDigit(c[3]) &&
      c[4] == '-' && isDigit(c[5]) && isDigit(c[6]) && c[7] == '-' &&
      isDigit(c[8]) && isDigit(c[9]) && (c[10] == 'T' || c[10] == 't') &&
      isDigit(c[11]) && isDigit(c[12]) && c[13] == ':' && isDigit(c[14]) &&
      isDigit(c[15]) && c[16] == ':' && isDigit(c[17]) && isDigit(c[18]);
  if (!shape) return 0;
  std::size_t at = kShapeBytes;
  if (text[at] == '.') {
    const std::size_t fractionStart = ++at;
    // The loop stops after kLongestFraction digits; a further digit is then taken for the zone and
    // refused.
    while (at < text.size() && isDigit(text[at]) &&
           at - fractionStart < kLongestFraction) {
      ++at;
    }
    // Besides refusing a bare dot, this keeps the zone read below within the text.
    if (at == fractionStart || at == text.size()) return 0;
  }
  const char zone = text[at];
  if (zone == 'Z' || zone == 'z') return at + 1;
  if ((zone != '+' && zone != '-') || text.size() < at + 6) return 0;
  const char* const offset = c + at + 1;
  if (!isDigit(offset[0]) || !isDigit(offset[1]) || offset[2] != ':' ||
      !isDigit(offset[3]) || !isDigit(offset[4])) {
    return 0;
  }
  // The longest form is 19 + 1 + 9 + 6 = 35 bytes.
  static_assert(kShapeBytes + 1 + kLongestFraction + 6 == kLongestTimestamp);
  return at + 6;
}

std::optional<ParsedTimestamp> parseTimestamp(std::string_view text) {
  const auto year = digitsAt(text, 0, 4);
  const auto month = digitsAt(text, 5, 2);
  const auto day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2);
  const auto minute = digitsAt(text, 14, 2);
  const auto second = digitsAt(text, 17, 2);
  // Once the seconds are present the text has at least 19 bytes, so the separators can be indexed;
  // the order of these tests matters.
  if (!year || !month || !day || !hour || !minute || !second ||
      text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // The month is checked before daysInMonth uses it as an index. Second 60 is let through for leap
  // seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fractionStart = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == fractionStart) return std::nullopt;
  }
  ParsedTimestamp parsed;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto offsetHours = digitsAt(text, at + 1, 2);
    const auto offsetMinutes = digitsAt(text, at + 4, 2);
    // The minutes end at at + 5, so their presence makes at + 3 readable.
    if (!offsetHours || !offsetMinutes || text[at + 3] != ':' ||
        *offsetHours > 23 || *offsetMinutes > 59) {
      return std::nullopt;
    }
    const long offset = *offsetHours * 3600L + *offsetMinutes * 60L;
    parsed.utcOffsetSeconds = text[at] == '-' ? -offset : offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month),
                                          static_cast<unsigned>(*day));
  // The offset is subtracted to reach UTC: 07:00 at +01:00 is 06:00.
  parsed.unixSeconds = days * 86400 + *hour * 3600LL + *minute * 60LL +
                       *second - parsed.utcOffsetSeconds;
  return parsed;
}

// H. Hinnant's days_from_civil and civil_from_days.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, so that a leap day falls at its end; January and February
  // belong to the year before. 2024-02-29 becomes year 2023 with day of year 365.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: January of year 0
  // becomes year -1, era -1, year 399 of that era.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2024-02-29: 5 * 146097 + 8765 - 719468 = 19782.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year =
      static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace vorlo
