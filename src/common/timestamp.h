// RFC 3339 time stamps, as the run log and the installer service print them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vorlo {

// `local` in RFC 3339 with whole seconds and the numeric offset
// `utcOffsetSeconds` ("Z" when the offset is zero).
std::string formatTimestamp(const std::tm& local, long utcOffsetSeconds);

// The length of the RFC 3339 time stamp at the front of `text` in the forms
// parseTimestamp reads (seconds with a fraction of at most kLongestFraction
// digits, "Z" or a numeric offset, "T" and "Z" in either case): at most
// kLongestTimestamp; 0 when `text` does not begin with one. Checks the shape
// only: whether the date and offset are real is parseTimestamp's to say.
inline constexpr std::size_t kLongestFraction = 9;
inline constexpr std::size_t kLongestTimestamp = 35;
std::size_t timestampLength(std::string_view text);

// An RFC 3339 time stamp read back: the instant in Unix seconds and the
// offset it was written with.
struct ParsedTimestamp {
  std::int64_t unixSeconds = 0;
  long utcOffsetSeconds = 0;
};
// Reads "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)" (a lower-case "t" or
// "z" too; the fraction is dropped). Nothing else may follow. Empty when
// `text` is not such a time stamp or names no real date.
std::optional<ParsedTimestamp> parseTimestamp(std::string_view text);

// A date of the proleptic Gregorian calendar, and the days from 1970-01-01
// to it (negative before), both ways.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
CivilDate civilFromDays(std::int64_t days);

}  // namespace vorlo
