/*
 * Validates names, paths and version texts before they are used as file names, and orders versions
 * by number. There are two separate readings of a version: a lenient one, where the "v" and
 * trailing parts may be left out, which the comparison is built on, and a strict one that accepts
 * a single spelling for each version. Paths are split at slashes and each piece goes through the
 * same check as a single name. Nothing here touches the file system or keeps state.
 */
#include "service/store/names.h"

#include <charconv>
#include <string>

#include "common/format.h"

namespace vorlo::service {

namespace {

// Reads one number of a version text; nullopt unless it is all digits.
std::optional<long> versionPart(std::string_view part) {
  // Nine digits give at most 999999999, which fits even a 32-bit long, so the conversion below
  // cannot overflow.
  if (part.empty() || part.size() > 9) return std::nullopt;
  long value = 0;
  const auto [end, error] =
      std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first character that does not belong to the number and still reports
  // success. For "0-beta" it reads 0 and leaves "-beta", which only the comparison of end detects.
  if (error != std::errc() || end != part.data() + part.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Takes one part per round up to the next dot. For "v1.2" the rounds store 1 and 2, the second
// finds no dot and ends the loop, and the result is {1, 2, 0}.
std::optional<std::array<long, 3>> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::array<long, 3> parts{0, 0, 0};
  for (std::size_t i = 0;; ++i) {
    if (i == parts.size()) return std::nullopt;
    const auto dot = text.find('.');
    const auto part = versionPart(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a);
  const auto vb = parseVersion(b);
  if (!va || !vb) return std::nullopt;
  // Arrays compare element by element from the front, so the major number decides first, and
  // 1.10.0 ranks above 1.9.0 because 10 is greater than 9.
  if (*va < *vb) return -1;
  if (*vb < *va) return 1;
  return 0;
}

Status checkPathElement(std::string_view text, std::string_view what) {
  const std::string shown(text.substr(0, kMaxNameLength));
  if (text.empty()) return fail(errorf("%s is empty", {what}));
  if (text.size() > kMaxNameLength) {
    return fail(errorf("%s is longer than 128 bytes", {what}));
  }
  if (text.front() == '.') {
    return fail(errorf("%s must not begin with a dot", {what}));
  }
  for (const char c : text) {
    // Plain char may be signed. Without the cast the bytes of a UTF-8 letter such as "ü" could be
    // negative and would count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return fail(errorf("%s holds a control character", {what}));
    }
    if (c == '/' || c == '\\' || c == ':') {
      return fail(errorf("%s holds a path separator", {what}));
    }
  }
  return {};
}

bool isCanonicalVersion(std::string_view text) {
  if (!text.starts_with('v')) return false;
  text.remove_prefix(1);
  for (int part = 0; part < 3; ++part) {
    const std::size_t end = part < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return false;
    const std::string_view number = text.substr(0, end);
    // The order of these tests matters: stoll throws on text without a number, so it runs only on
    // one to ten digits, a range that also fits a long long.
    if (number.empty() || number.size() > 10 ||
        (number.size() > 1 && number.front() == '0') ||
        number.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoll(std::string(number)) > 2147483647LL) {
      return false;
    }
    text.remove_prefix(part < 2 ? end + 1 : end);
  }
  return text.empty();
}

// A leading, doubled or trailing slash yields an empty element, and ".." begins with a dot, so
// checkPathElement refuses them all without special cases here.
Status checkRelativePath(std::string_view path) {
  if (path.empty()) return fail("file path is empty");
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view element = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos
                                               : slash - start);
    if (auto checked = checkPathElement(element, "file path element");
        !checked) {
      return fail(errorf("file path %s is not allowed: %s",
                         {path, checked.error().message()}));
    }
    // Tested after the element's check, so that the last element is checked too.
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace vorlo::service
