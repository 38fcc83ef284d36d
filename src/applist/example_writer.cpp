#include "applist/example_writer.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "applist/texts.h"
#include "common/format.h"
#include "common/utf8.h"
#include "files/unifile.h"

namespace vorlo {
namespace {

// One code point of a UTF-8 text with the bytes that spell it.
struct CodePoint {
  char32_t value;
  std::string_view bytes;
};

// The code points of `text`, or nothing when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::vector<CodePoint>> codePoints(std::string_view text) {
  std::vector<CodePoint> points;
  points.reserve(text.size());
  while (!text.empty()) {
    const auto sequence = decodeUtf8(text);
    if (!sequence) return std::nullopt;
    points.push_back({sequence->codePoint, text.substr(0, sequence->length)});
    text.remove_prefix(sequence->length);
  }
  return points;
}

// Whether a code point can stand in the file as it is. Control characters,
// tabs, YAML's line breaks (U+0085, U+2028, U+2029), the byte order mark and
// the non-characters are written as escapes instead.
bool writableAsIs(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c >= 0xA0 && c <= 0xD7FF) return c != 0x2028 && c != 0x2029;
  if (c >= 0xE000 && c <= 0xFFFD) return c != 0xFEFF;
  return c >= 0x10000 && c <= 0x10FFFF;
}

// A cursor over a text, for the small recognisers below.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool takePrefix(std::string_view prefix) {
    if (!text_.substr(pos_).starts_with(prefix)) return false;
    pos_ += prefix.size();
    return true;
  }
  // Takes the characters of `set` that follow; returns how many.
  std::size_t takeAll(std::string_view set) {
    const std::size_t start = pos_;
    while (!done() && set.find(text_[pos_]) != std::string_view::npos) ++pos_;
    return pos_ - start;
  }
  char peek() const { return done() ? '\0' : text_[pos_]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsOrUnderscore = "0123456789_";

// An integer or a float of YAML 1.1 or 1.2 in any base or notation: 12,
// +1_000, 0x1f, 0o17, 0b101, 1.10, .5, 1e3, 6.02e+23, 1:30:00 (base 60).
// `text` is in lower case.
bool isNumber(std::string_view text) {
  Scanner scan(text);
  if (!scan.take('-')) scan.take('+');
  if (scan.takePrefix("0x")) {
    return scan.takeAll("0123456789abcdef_") > 0 && scan.done();
  }
  if (scan.takePrefix("0o"))
    return scan.takeAll("01234567_") > 0 && scan.done();
  if (scan.takePrefix("0b")) return scan.takeAll("01_") > 0 && scan.done();
  if (scan.take('.')) {
    if (scan.takeAll(kDigitsOrUnderscore) == 0) return false;
  } else {
    if (kDigits.find(scan.peek()) == std::string_view::npos) return false;
    scan.takeAll(kDigitsOrUnderscore);
    bool baseSixty = false;
    while (scan.take(':')) {
      const std::size_t digits = scan.takeAll(kDigits);
      if (digits < 1 || digits > 2) return false;
      baseSixty = true;
    }
    if (scan.take('.')) scan.takeAll(kDigitsOrUnderscore);
    if (baseSixty) return scan.done();
  }
  if (scan.take('e')) {
    if (!scan.take('-')) scan.take('+');
    if (scan.takeAll(kDigits) == 0) return false;
  }
  return scan.done();
}

// A date as YAML 1.1 timestamps begin: 2001-12-14, 2001-1-2T..., 2001-12-14
// 21:59.
bool isDate(std::string_view text) {
  Scanner scan(text);
  if (scan.takeAll(kDigits) != 4 || !scan.take('-')) return false;
  const std::size_t month = scan.takeAll(kDigits);
  if (month < 1 || month > 2 || !scan.take('-')) return false;
  const std::size_t day = scan.takeAll(kDigits);
  if (day < 1 || day > 2) return false;
  return scan.done() || scan.take('t') || scan.take(' ') || scan.take('\t');
}

// Whether some YAML resolver (1.1 or 1.2, any common schema) could take the
// bare word for something other than a text: null, a boolean, a number in
// any base or notation, a date, or the merge and value keys. Generous by
// intent: a needless quote costs nothing.
bool mayReadAsNonText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kWords[] = {
      "~",  "null", "true", "false", "yes",  "no",    "y",     "n",
      "on", "off",  "<<",   "=",     ".inf", "+.inf", "-.inf", ".nan"};
  for (std::string_view word : kWords) {
    if (lower == word) return true;
  }
  return isNumber(lower) || isDate(lower);
}

// Whether YAML's syntax forbids the text bare: it begins with an indicator
// or a space or a document marker, ends with a space or a colon, or holds
// ": " or " #".
bool syntaxForbidsBare(std::string_view text) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') {
    return true;
  }
  if (text.starts_with("...")) return true;
  return text.find(": ") != std::string_view::npos ||
         text.find(" #") != std::string_view::npos;
}

std::string doubleQuoted(const std::vector<CodePoint>& points) {
  std::string out = "\"";
  for (const CodePoint& point : points) {
    const char32_t c = point.value;
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case 0x00:
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (writableAsIs(c)) {
      out += point.bytes;
    } else if (c <= 0xFF) {
      out += "\\x";
      appendHex(out, c, 2, HexCase::upper);
    } else if (c <= 0xFFFF) {
      out += "\\u";
      appendHex(out, c, 4, HexCase::upper);
    } else {
      out += "\\U";
      appendHex(out, c, 8, HexCase::upper);
    }
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

Result<std::string> yamlScalar(std::string_view text) {
  if (text.empty()) return std::string("\"\"");
  auto points = codePoints(text);
  if (!points) return fail("a text is not valid UTF-8");
  for (const CodePoint& point : *points) {
    if (!writableAsIs(point.value)) return doubleQuoted(*points);
  }
  if (mayReadAsNonText(text)) return doubleQuoted(*points);
  if (syntaxForbidsBare(text)) return singleQuoted(text);
  return std::string(text);
}

Result<std::string> exampleDocument(std::string_view host,
                                    const Integrations& apps) {
  auto key = yamlScalar(host);
  if (!key) return key;
  std::string document = *key;
  if (apps.empty()) {
    document += ": []\n";
    return document;
  }
  document += ":\n";
  for (const auto& app : apps) {
    if (!app) continue;
    auto name = yamlScalar(app->Name);
    if (!name) return name;
    auto version = yamlScalar(app->Version);
    if (!version) return version;
    document += "    - name: ";
    document += *name;
    document += "\n      version: ";
    document += *version;
    document += '\n';
  }
  return document;
}

std::string exampleFileNameFor(std::string_view host) {
  std::string safe(host);
  for (char& c : safe) {
    if (c == '/' || c == '\\') c = '_';
  }
  return "update_" + safe + ".yaml";
}

void writeExampleFile(const Integrations& apps, logger& log,
                      std::string_view host) {
  uniFilerInput input;
  input.fileName = exampleFileNameFor(host);
  input.create = true;
  // A longer file left from an earlier run must not keep its tail.
  input.addFlag = kOpenTruncate;
  auto file = newUniFiler(input);
  if (!file) {
    log.log(false, kCreatingExampleFailed,
            {file.error().message(), input.fileName});
    return;
  }
  Status written;
  if (auto document = exampleDocument(host, apps); !document) {
    written = std::unexpected(document.error());
  } else if (auto n = (*file)->Write(*document); !n) {
    written = std::unexpected(n.error());
  } else if (*n != document->size()) {
    written = fail("short write");
  }
  if (!written) {
    log.log(false, kEncodingExampleFailed, {written.error().message()});
  }
  (void)(*file)->Close();
}

}  // namespace vorlo
