// Checks of JSON texts that come from outside the service (request bodies)
// or from files it reads (state, manifests), made before a document is
// built from them, so that a hostile text cannot exhaust the stack of the
// recursive JSON reader and writer.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vorlo::service {

// Deepest nesting of arrays and objects accepted in any JSON text.
inline constexpr std::size_t kMaxJsonNesting = 64;

// True when arrays and objects in `text` nest deeper than `limit`. Looks at
// brackets outside strings only; the text need not be valid JSON.
bool nestedDeeperThan(std::string_view text,
                      std::size_t limit = kMaxJsonNesting);

// `text` read as one JSON value, or nullopt when it is not valid JSON or
// nests deeper than kMaxJsonNesting.
std::optional<nlohmann::json> parseBoundedJson(std::string_view text);

}  // namespace vorlo::service
