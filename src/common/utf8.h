// UTF-8 decoding and hexadecimal digits: the small text helpers that the
// message forms, the JSON writer, the option parser and the YAML writer share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlo {

// One decoded UTF-8 sequence: its code point and its length in bytes.
struct Utf8Sequence {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

// Decodes the well-formed UTF-8 sequence at the front of `text`. Returns
// nothing when `text` is empty or its first byte does not begin one (stray
// continuation bytes, overlong forms, surrogates, code points above
// U+10FFFF, cut-off sequences).
std::optional<Utf8Sequence> decodeUtf8(std::string_view text);

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD.
std::string toValidUtf8(std::string_view text);

// True when all of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// Appends the lowest `digits` hexadecimal digits of `value`, most
// significant first, in lower or upper case.
enum class HexCase { lower, upper };
void appendHex(std::string& out, std::uint32_t value, int digits,
               HexCase letters = HexCase::lower);

}  // namespace vorlo
