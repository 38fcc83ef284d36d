#include "update/versions.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "common/format.h"
#include "update/texts.h"

namespace vorlo {
namespace {

// The dot-separated parts of `text`; an empty text is one empty part.
std::vector<std::string_view> splitParts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// A part read as a decimal integer with an optional sign, clamped to the
// 32-bit limits; anything else (empty, spaces, letters, suffixes) reads 0.
std::int32_t readPart(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  // Digits only: accumulate with saturation so any length is safe.
  constexpr std::int64_t kLimit =
      std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (const char c : part) {
    magnitude = std::min(kLimit, magnitude * 10 + (c - '0'));
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string intVersion::String() const {
  return fillForm("v%d.%d.%d", {std::to_string(major), std::to_string(minor),
                                std::to_string(patch)});
}

bool intVersion::Equals(const intVersion& other) const {
  return major == other.major && minor == other.minor && patch == other.patch;
}

const versionRef& latestVersion() {
  static const versionRef latest = std::make_shared<const intVersion>();
  return latest;
}

const Error& errorNoVersion() {
  static const Error noVersion{std::string(kNoSuchVersion.text())};
  return noVersion;
}

versionRef parseVersionToInt(std::string_view v) {
  if (v.empty()) return latestVersion();
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  const std::vector<std::string_view> parts = splitParts(v);
  // Missing parts read as 0, as the order value pads them.
  auto part = [&](std::size_t i) {
    return i < parts.size() ? readPart(parts[i]) : 0;
  };
  return std::make_shared<const intVersion>(
      intVersion{part(0), part(1), part(2)});
}

std::int32_t verStringToInt(std::string_view s) {
  // Letter case matters only for the leading v: any other letter makes its
  // part unreadable in either case.
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);

  // The weighted sum of the parts, with the weight of the j-th part from
  // the right 1000^j, by Horner's rule. The arithmetic wraps modulo 2^32 and
  // is done unsigned, so it is defined for any number of parts.
  std::uint32_t sum = 0;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                      : dot - start);
    sum = sum * 1000u + static_cast<std::uint32_t>(readPart(part));
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Missing parts count as trailing zeros: 1 reads as 1.0.0.
  for (; parts < 3; ++parts) sum *= 1000u;
  return static_cast<std::int32_t>(sum);
}

std::vector<std::string>& SortStringListByVersion(
    std::vector<std::string>& list) {
  // Compute each value once; equal values may end up in any order.
  std::vector<std::pair<std::int32_t, std::string>> keyed;
  keyed.reserve(list.size());
  for (std::string& name : list) {
    keyed.emplace_back(verStringToInt(name), std::move(name));
  }
  std::ranges::sort(keyed, {}, &std::pair<std::int32_t, std::string>::first);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i] = std::move(keyed[i].second);
  }
  return list;
}

Result<versionRef> chooseVersion(std::vector<std::string>& list,
                                 std::string_view verReq) {
  SortStringListByVersion(list);
  if (verReq.empty()) {
    if (list.empty()) return fail(errorNoVersion());
    return parseVersionToInt(list.back());
  }
  const auto found = std::ranges::find(list, verReq);
  if (found == list.end()) return fail(errorNoVersion());
  return parseVersionToInt(*found);
}

}  // namespace vorlo
