/*
 * Runs the decoder over accepted and refused byte sequences, then checks repair, validation and
 * hexadecimal output. The accepted cases cover each sequence length and the highest code point.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlo {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    std::string text;
    char32_t codePoint;  // 0 with length 0: refused
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"", 0, 0},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xE2\x82", 0, 0},          // cut off
      {"\xC3\x28", 0, 0},          // bad continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = decodeUtf8(c.text);
    // Length 0 marks a refusal, since a decoded sequence has at least one byte.
    if (c.length == 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->codePoint, c.codePoint);
      EXPECT_EQ(got->length, c.length);
    }
  }
}

TEST(Utf8, ReplacesEachBadByteAndKeepsTheRest) {
  // FF gives one replacement, and the cut-off E2 82 gives two, one for each byte; the whole C3 A9
  // between them is kept.
  EXPECT_EQ(toValidUtf8("a\xFF\xC3\xA9\xE2\x82"),
            "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(isValidUtf8("caf\xC3"));
}

TEST(Utf8, HexDigitsInEitherCase) {
  std::string out;
  appendHex(out, 0xAB, 2);
  // Appends after the earlier "ab" and pads 0x2F with zeros to four digits.
  appendHex(out, 0x2F, 4, HexCase::upper);
  EXPECT_EQ(out, "ab002F");
}

}  // namespace
}  // namespace vorlo
