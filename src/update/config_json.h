// Generic JSON values for integrations' configurations, and their reading and
// writing in the one form the installer stores them in.
//
// Reading takes the first JSON value of a text and ignores what follows it.
// Writing is compact, with the keys of every object in ascending byte order,
// numbers as ECMAScript prints them (shortest digits that read back as the
// same double; plain from 1e-6 up to 1e21, exponent form outside), and <, >,
// &, U+2028 and U+2029 inside strings written as \u escapes. An integer
// literal larger in magnitude than 2^53 is written with its own digits,
// since a double would change them (long merchant or terminal ids).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vorlo {

struct JsonValue;

// Keys in ascending byte order; one value per key.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;
using JsonArray = std::vector<JsonValue>;

struct JsonNumber {
  double value = 0;
  // The literal's own digits, set only for an integer beyond 2^53 in
  // magnitude; written instead of `value` when set.
  std::string digits;
};

struct JsonValue {
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray,
               JsonObject>
      value;
};

// The first JSON value of `text`; whatever follows it is ignored. Fails with
// the reader's error text when the text is empty or not JSON.
[[nodiscard]] Result<JsonValue> readFirstJsonValue(std::string_view text);

// Like readFirstJsonValue, and also fails when the value is not an object
// (the literal null included).
[[nodiscard]] Result<JsonObject> readConfigObject(std::string_view text);

// The compact text of `value` by the rules above.
std::string writeConfigJson(const JsonValue& value);
std::string writeConfigJson(const JsonObject& object);

// `number` as ECMAScript prints it ("1.5", "1000", "1e+21", "1.5e-7").
std::string formatJsonNumber(double number);

}  // namespace vorlo
