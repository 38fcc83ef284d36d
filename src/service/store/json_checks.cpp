/*
 * Bounds the nesting of a JSON text in one flat pass over its characters, so that the recursive
 * parser runs only on texts within the limit.
 */
#include "service/store/json_checks.h"

namespace vorlo::service {

bool nestedDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // A closing bracket with none open is ignored, because the unsigned depth would wrap below
      // zero.
      --depth;
    }
  }
  return false;
}

std::optional<nlohmann::json> parseBoundedJson(std::string_view text) {
  if (nestedDeeperThan(text)) return std::nullopt;
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

}  // namespace vorlo::service
