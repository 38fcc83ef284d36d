// RFC 3339 time stamps, as the run log and the installer service print them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vorlo {

// `local` in RFC 3339 with whole seconds and the numeric offset
// `utcOffsetSeconds` ("Z" when the offset is zero).
std::string formatTimestamp(const std::tm& local, long utcOffsetSeconds);

// The length of the RFC 3339 time stamp at the front of `text` in the form
// formatTimestamp writes (whole seconds, "Z" or a numeric offset): 20 or 25;
// 0 when `text` does not begin with one.
std::size_t timestampLength(std::string_view text);

// The instant of such a time stamp in Unix seconds; nothing when `stamp` is
// not exactly one.
std::optional<std::int64_t> parseTimestamp(std::string_view stamp);

}  // namespace vorlo
