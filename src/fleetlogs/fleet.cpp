#include "fleetlogs/fleet.h"

namespace vorlo::fleetlogs {
namespace {

// The fields of a packed stamp in its first two words, from the lowest bit:
// the offset's kind (0 for an empty stamp), year, month, day, hour, minute,
// second, the offset's hours and minutes, a lower-case "t" and "z", and the
// fraction's digits; the fraction's value is the third word.
enum class OffsetKind : std::uint64_t { none, zulu, plus, minus };
struct Field {
  unsigned shift;
  unsigned bits;
};
constexpr Field kKind{0, 2};
constexpr Field kYear{2, 14};
constexpr Field kMonth{16, 4};
constexpr Field kDay{20, 5};
constexpr Field kHour{25, 5};
constexpr Field kMinute{30, 6};
constexpr Field kSecond{36, 6};
constexpr Field kOffsetHours{42, 5};
constexpr Field kOffsetMinutes{47, 6};
constexpr Field kLowerT{53, 1};
constexpr Field kLowerZ{54, 1};
constexpr Field kFractionDigits{55, 4};

std::uint64_t get(std::uint64_t fields, Field field) {
  return (fields >> field.shift) & ((std::uint64_t{1} << field.bits) - 1);
}
void put(std::uint64_t& fields, Field field, std::uint64_t value) {
  fields |= value << field.shift;
}

// The number in `count` digits at `at` of a text known to have them there.
std::uint64_t digits(std::string_view text, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[at + i] - '0');
  }
  return value;
}

// Writes `value` in `count` digits at `out`.
char* putDigits(char* out, std::uint64_t value, std::size_t count) {
  for (std::size_t i = count; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + count;
}

}  // namespace

void PackedStamp::assign(std::string_view text) {
  words_ = {};
  if (text.size() > Stamp::kMaxBytes || !parseTimestamp(text)) return;
  // The shape is checked: "YYYY-MM-DDThh:mm:ss", a fraction, then "Z" or
  // an offset "+hh:mm", and nothing after.
  std::size_t at = 19;
  std::uint64_t fraction = 0;
  std::uint64_t fractionDigits = 0;
  if (text[at] == '.') {
    ++at;
    while (text[at] >= '0' && text[at] <= '9') ++at;
    fractionDigits = at - 20;
    if (fractionDigits > kLongestFraction) return;
    fraction = digits(text, 20, fractionDigits);
  }
  std::uint64_t fields = 0;
  const char zone = text[at];
  if (zone == 'Z' || zone == 'z') {
    put(fields, kKind, static_cast<std::uint64_t>(OffsetKind::zulu));
    put(fields, kLowerZ, zone == 'z' ? 1 : 0);
  } else {
    put(fields, kKind,
        static_cast<std::uint64_t>(zone == '+' ? OffsetKind::plus
                                               : OffsetKind::minus));
    put(fields, kOffsetHours, digits(text, at + 1, 2));
    put(fields, kOffsetMinutes, digits(text, at + 4, 2));
  }
  put(fields, kYear, digits(text, 0, 4));
  put(fields, kMonth, digits(text, 5, 2));
  put(fields, kDay, digits(text, 8, 2));
  put(fields, kHour, digits(text, 11, 2));
  put(fields, kMinute, digits(text, 14, 2));
  put(fields, kSecond, digits(text, 17, 2));
  put(fields, kLowerT, text[10] == 't' ? 1 : 0);
  put(fields, kFractionDigits, fractionDigits);
  words_[0] = static_cast<std::uint32_t>(fields);
  words_[1] = static_cast<std::uint32_t>(fields >> 32);
  words_[2] = static_cast<std::uint32_t>(fraction);
}

Stamp PackedStamp::unpacked() const {
  if (empty()) return {};
  const std::uint64_t fields =
      words_[0] | (static_cast<std::uint64_t>(words_[1]) << 32);
  std::array<char, Stamp::kMaxBytes> text{};
  char* out = text.data();
  out = putDigits(out, get(fields, kYear), 4);
  *out++ = '-';
  out = putDigits(out, get(fields, kMonth), 2);
  *out++ = '-';
  out = putDigits(out, get(fields, kDay), 2);
  *out++ = get(fields, kLowerT) != 0 ? 't' : 'T';
  out = putDigits(out, get(fields, kHour), 2);
  *out++ = ':';
  out = putDigits(out, get(fields, kMinute), 2);
  *out++ = ':';
  out = putDigits(out, get(fields, kSecond), 2);
  if (const std::uint64_t count = get(fields, kFractionDigits); count > 0) {
    *out++ = '.';
    out = putDigits(out, words_[2] & ~kMarks, count);
  }
  const auto kind = static_cast<OffsetKind>(get(fields, kKind));
  if (kind == OffsetKind::zulu) {
    *out++ = get(fields, kLowerZ) != 0 ? 'z' : 'Z';
  } else {
    *out++ = kind == OffsetKind::plus ? '+' : '-';
    out = putDigits(out, get(fields, kOffsetHours), 2);
    *out++ = ':';
    out = putDigits(out, get(fields, kOffsetMinutes), 2);
  }
  return Stamp(std::string_view(text.data(),
                                static_cast<std::size_t>(out - text.data())));
}

std::int64_t PackedStamp::localSeconds() const {
  if (empty()) return 0;
  const std::uint64_t fields =
      words_[0] | (static_cast<std::uint64_t>(words_[1]) << 32);
  const std::int64_t days =
      daysFromCivil(static_cast<std::int64_t>(get(fields, kYear)),
                    static_cast<unsigned>(get(fields, kMonth)),
                    static_cast<unsigned>(get(fields, kDay)));
  return days * 86400 + static_cast<std::int64_t>(get(fields, kHour)) * 3600 +
         static_cast<std::int64_t>(get(fields, kMinute)) * 60 +
         static_cast<std::int64_t>(get(fields, kSecond));
}

PackedStamp PackedStamp::shifted(std::int64_t seconds) const {
  if (empty()) return {};
  std::uint64_t fields =
      words_[0] | (static_cast<std::uint64_t>(words_[1]) << 32);
  auto year = static_cast<std::int64_t>(get(fields, kYear));
  auto month = static_cast<unsigned>(get(fields, kMonth));
  auto day = static_cast<unsigned>(get(fields, kDay));
  std::int64_t time = static_cast<std::int64_t>(get(fields, kHour)) * 3600 +
                      static_cast<std::int64_t>(get(fields, kMinute)) * 60 +
                      static_cast<std::int64_t>(get(fields, kSecond)) + seconds;
  constexpr std::int64_t kADay = 86400;
  if (time >= 0 && time < kADay) {
    // The same day.
  } else if (time >= kADay && time < 2 * kADay && day < 28) {
    // The next day, in the same month: most shifts are of a night.
    ++day;
    time -= kADay;
  } else {
    const std::int64_t local = localSeconds() + seconds;
    const std::int64_t days =
        (local >= 0 ? local : local - (kADay - 1)) / kADay;
    time = local - days * kADay;
    const CivilDate date = civilFromDays(days);
    if (date.year < 0 || date.year > 9999) return {};
    year = date.year;
    month = date.month;
    day = date.day;
  }
  // Only the date and time change.
  for (const Field field : {kYear, kMonth, kDay, kHour, kMinute, kSecond}) {
    fields &= ~(((std::uint64_t{1} << field.bits) - 1) << field.shift);
  }
  put(fields, kYear, static_cast<std::uint64_t>(year));
  put(fields, kMonth, month);
  put(fields, kDay, day);
  put(fields, kHour, static_cast<std::uint64_t>(time / 3600));
  put(fields, kMinute, static_cast<std::uint64_t>(time / 60 % 60));
  put(fields, kSecond, static_cast<std::uint64_t>(time % 60));
  PackedStamp moved = *this;
  moved.words_[0] = static_cast<std::uint32_t>(fields);
  moved.words_[1] = static_cast<std::uint32_t>(fields >> 32);
  return moved;
}

std::int64_t PackedStamp::seconds() const {
  if (empty()) return 0;
  const std::uint64_t fields =
      words_[0] | (static_cast<std::uint64_t>(words_[1]) << 32);
  const auto offset = static_cast<std::int64_t>(
      get(fields, kOffsetHours) * 3600 + get(fields, kOffsetMinutes) * 60);
  const auto kind = static_cast<OffsetKind>(get(fields, kKind));
  return localSeconds() - (kind == OffsetKind::minus ? -offset : offset);
}

std::string_view statusName(TillStatus status) {
  switch (status) {
    case TillStatus::failed:
      return "failed";
    case TillStatus::incomplete:
      return "incomplete";
    case TillStatus::stale:
      return "stale";
    case TillStatus::ok:
      return "ok";
  }
  return "";
}

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::unknown:
      return "";
    case Outcome::current:
      return "current";
    case Outcome::updated:
      return "updated";
    case Outcome::failed:
      return "failed";
    case Outcome::correctionFailed:
      return "correction failed";
  }
  return "";
}

}  // namespace vorlo::fleetlogs
