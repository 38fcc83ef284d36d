#include "report/fleet.h"

#include <algorithm>

namespace vorlo::report {
namespace {

// The characters of a time stamp, in the order of their bytes so that
// packed stamps sort as their texts do.
constexpr std::string_view kStampCharacters = "+-.0123456789:TZ";
constexpr std::uint8_t kLowerT = 1;
constexpr std::uint8_t kLowerZ = 2;

}  // namespace

void PackedStamp::assign(std::string_view text) {
  nibbles_ = {};
  size_ = 0;
  lowerCase_ = 0;
  if (text.size() > Stamp::kMaxBytes) return;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == 't') {
      c = 'T';
      lowerCase_ |= kLowerT;
    } else if (c == 'z') {
      c = 'Z';
      lowerCase_ |= kLowerZ;
    }
    const std::size_t code = kStampCharacters.find(c);
    if (code == std::string_view::npos) {
      nibbles_ = {};
      lowerCase_ = 0;
      return;
    }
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
