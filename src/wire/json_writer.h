// The one JSON string writer of the installer interface, used for requests,
// the installer service's replies and rewritten configurations alike.
#pragma once

#include <string>
#include <string_view>

namespace vorlo {

// `text` as a JSON string literal, quotes included. <, >, &, U+2028 and
// U+2029 are written as \u escapes, control characters as short or \u
// escapes, and invalid UTF-8 as U+FFFD.
std::string quoteJsonString(std::string_view text);
// Appends quoteJsonString(text) to `out`.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace vorlo
