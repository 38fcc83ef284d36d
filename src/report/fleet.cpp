#include "report/fleet.h"

namespace vorlo::report {
namespace {

// The characters of a time stamp, in the order of their bytes so that
// packed stamps sort as their texts do.
constexpr std::string_view kStampCharacters = "+-.0123456789:TZ";
constexpr std::uint8_t kLowerT = 1;
constexpr std::uint8_t kLowerZ = 2;
constexpr std::uint8_t kNoCode = 0xFF;

// The code of each byte ("t" and "z" as "T" and "Z"), kNoCode for a byte
// that is no character of a time stamp: a fleet packs one stamp per run.
constexpr std::array<std::uint8_t, 256> kStampCodes = [] {
  std::array<std::uint8_t, 256> codes{};
  codes.fill(kNoCode);
  for (std::size_t code = 0; code < kStampCharacters.size(); ++code) {
    codes[static_cast<unsigned char>(kStampCharacters[code])] =
        static_cast<std::uint8_t>(code);
  }
  codes['t'] = codes['T'];
  codes['z'] = codes['Z'];
  return codes;
}();

}  // namespace

void PackedStamp::assign(std::string_view text) {
  nibbles_ = {};
  size_ = 0;
  lowerCase_ = 0;
  if (text.size() > Stamp::kMaxBytes) return;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::uint8_t code = kStampCodes[static_cast<unsigned char>(c)];
    if (code == kNoCode) {
      nibbles_ = {};
      lowerCase_ = 0;
      return;
    }
    if (c == 't') lowerCase_ |= kLowerT;
    if (c == 'z') lowerCase_ |= kLowerZ;
    nibbles_[i / 2] |= static_cast<std::uint8_t>(code << (i % 2 == 0 ? 4 : 0));
  }
  size_ = static_cast<std::uint8_t>(text.size());
}

Stamp PackedStamp::unpacked() const {
  std::array<char, Stamp::kMaxBytes> text{};
  for (std::size_t i = 0; i < size_; ++i) {
    const unsigned code = (nibbles_[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xFU;
    char c = kStampCharacters[code];
    if (c == 'T' && (lowerCase_ & kLowerT) != 0) c = 't';
    if (c == 'Z' && (lowerCase_ & kLowerZ) != 0) c = 'z';
    text[i] = c;
  }
  return Stamp(std::string_view(text.data(), size_));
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
  // Reached only by a value that names no enumerator, for example one made by a cast.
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

}  // namespace vorlo::report
