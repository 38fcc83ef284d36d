/*
 * Decodes one UTF-8 sequence at a time and builds the repair and the validity check of whole texts
 * on that decoder. Both walk the text by the decoded length, so they agree on what is well formed.
 * Hexadecimal output stands apart from this.
 */
#include "common/utf8.h"

namespace vorlo {

std::optional<Utf8Sequence> decodeUtf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Utf8Sequence{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, so they are refused as leads.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0u) != 0x80u) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3Fu);
  }
  // `minimum` catches overlong forms: E0 80 AF gives 0x2F, below 0x800.
  if (value < minimum || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Sequence{value, length};
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto sequence = decodeUtf8(text);
    if (!sequence) {
      out.append(kUtf8Replacement);
      // Only one byte is skipped, so decoding resumes at the very next one.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, sequence->length));
      text.remove_prefix(sequence->length);
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto sequence = decodeUtf8(text);
    if (!sequence) return false;
    text.remove_prefix(sequence->length);
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits,
               HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* table = letters == HexCase::lower ? kLower : kUpper;
  // `digits` may be at most 8, as larger shifts are undefined for 32 bits; zero appends nothing.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(table[(value >> shift) & 0xFu]);
  }
}

}  // namespace vorlo
