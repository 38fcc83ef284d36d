#include "service/run/integration_ids.h"

#include <charconv>
#include <optional>
#include <string>

#include "common/format.h"

namespace vorlo::service {

namespace {

std::optional<std::uint32_t> parseId(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 4294967294ULL) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<IdRange> parseIdRange(std::string_view text) {
  const auto dash = text.find('-');
  const auto first = dash == std::string_view::npos
                         ? std::nullopt
                         : parseId(text.substr(0, dash));
  const auto last = dash == std::string_view::npos
                        ? std::nullopt
                        : parseId(text.substr(dash + 1));
  if (!first || !last || *first > *last) {
    return fail(
        errorf("\"%s\" is not a range of ids FIRST-LAST", {std::string(text)}));
  }
  return IdRange{*first, *last};
}

}  // namespace vorlo::service
