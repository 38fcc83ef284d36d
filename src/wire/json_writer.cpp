/*
 * Appends JSON directly to a caller's string, with no document tree in between. Names and text
 * values go through one escaping routine that copies runs of plain characters and handles the
 * remaining ones singly. Commas depend on one flag, which says whether the next key or value
 * stands first in its place; the caller keeps brackets balanced and puts a value after each key.
 */
#include "wire/json_writer.h"

#include <array>
#include <charconv>
#include <iterator>

#include "common/utf8.h"

namespace vorlo {
namespace {

// Bytes below 0x80 that are written as they stand; everything else takes the
// careful path.
constexpr std::array<bool, 256> kPlainAscii = [] {
  // Starts all false, so control characters and bytes from 0x80 up stay on the careful path.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) {
    plain[static_cast<unsigned char>(c)] = false;
  }
  return plain;
}();

// The parameter is unsigned so that bytes from 0x80 up give an index of 128 to 255 and not a
// negative one.
bool isPlainAscii(unsigned char c) { return kPlainAscii[c]; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // Most texts are plain: room for them and their quotes at once.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    // Copy the run of plain characters in one go.
    std::size_t run = 0;
    while (run < text.size() &&
           isPlainAscii(static_cast<unsigned char>(text[run]))) {
      ++run;
    }
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    // The text may end with the plain run, and front() needs at least one character.
    if (text.empty()) break;

    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      const auto decoded = decodeUtf8(text);
      if (!decoded) {
        // One replacement stands for one bad byte; decoding then resumes at the very next byte, so
        // valid text after it is kept.
        out.append(kUtf8Replacement);
        text.remove_prefix(1);
        continue;
      }
      const std::size_t length = decoded->length;
      const std::string_view sequence = text.substr(0, length);
      // U+2028 and U+2029 are legal in JSON strings, but older JavaScript reads them as line ends
      // inside a literal.
      if (sequence == "\xE2\x80\xA8") {
        out.append("\\u2028");
      } else if (sequence == "\xE2\x80\xA9") {
        out.append("\\u2029");
      } else {
        out.append(sequence);
      }
      text.remove_prefix(length);
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // Control characters, and the characters that HTML would read as
        // markup, as \u escapes.
        out.append("\\u00");
        appendHex(out, c, 2);
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
}

std::string quoteJsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

// For {"a":1,"b":2}, the bracket sets the flag, so "a" gets no comma; its key sets it again for
// the 1, which clears it, and "b" then gets the comma.
void JsonWriter::comma() {
  if (!fresh_) out_->push_back(',');
  fresh_ = false;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  comma();
  appendJsonString(*out_, name);
  out_->push_back(':');
  fresh_ = true;
  return *this;
}

void JsonWriter::text(std::string_view value) {
  comma();
  appendJsonString(*out_, value);
}

void JsonWriter::number(std::uint64_t value) {
  comma();
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room. No terminator is written; the returned pointer marks the end.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value);
  out_->append(digits, end.ptr);
}

void JsonWriter::integer(std::int64_t value) {
  comma();
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value);
  out_->append(digits, end.ptr);
}

void JsonWriter::boolean(bool value) {
  comma();
  out_->append(value ? "true" : "false");
}

// Nothing is escaped or checked, so `value` must be one complete JSON value; an empty one would
// leave a key or comma with nothing after it.
void JsonWriter::raw(std::string_view value) {
  comma();
  out_->append(value);
}

void JsonWriter::texts(const std::vector<std::string>& values) {
  open('[');
  for (const std::string& value : values) text(value);
  close(']');
}

void JsonWriter::open(char bracket) {
  comma();
  out_->push_back(bracket);
  fresh_ = true;
}

// Clearing the flag makes the next sibling start with a comma, even after an empty object or
// array. That is why one flag is enough for any depth.
void JsonWriter::close(char bracket) {
  out_->push_back(bracket);
  fresh_ = false;
}

// An empty value leaves out the key too, so the flag stays untouched and no stray comma appears.
void JsonWriter::textIfSet(std::string_view name, std::string_view value) {
  if (!value.empty()) key(name).text(value);
}

// An empty list leaves out the member, whereas calling texts directly would write [].
void JsonWriter::textsIfSet(std::string_view name,
                            const std::vector<std::string>& values) {
  if (!values.empty()) key(name).texts(values);
}

}  // namespace vorlo
