/*
 * Reads JSON into a tree of JsonValue and writes such a tree back as compact text. The parser's
 * events drive a builder that puts each value straight into its final place, with a stack of
 * pointers to the containers still open. Numbers that a double cannot hold exactly carry their
 * original digits along, and the writer prefers those digits, so large integers come out
 * unchanged. Other numbers are formatted as ECMAScript does. The builder limits nesting, which
 * also bounds the recursion when a tree it made is written.
 */
#include "update/config_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "wire/records.h"

namespace vorlo {
namespace {

// Integers up to this magnitude survive a double unchanged.
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;
// Deeper nesting is refused rather than risking the stack when the tree is
// written or destroyed.
constexpr std::size_t kMaxDepth = 1000;

// Builds a JsonValue from the reader's events.
class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(JsonValue{nullptr}); }
  bool boolean(bool val) override { return put(JsonValue{val}); }
  bool number_integer(number_integer_t val) override {
    // Negating in unsigned arithmetic is defined even for the smallest 64-bit integer, where -val
    // would overflow; it gives 2^63 there.
    const std::uint64_t magnitude =
        val < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(val)
                : static_cast<std::uint64_t>(val);
    return putInteger(static_cast<double>(val), magnitude, val);
  }
  bool number_unsigned(number_unsigned_t val) override {
    return putInteger(static_cast<double>(val), val, val);
  }
  bool number_float(number_float_t val, const string_t& raw) override {
    // An integer literal arrives here only when it does not fit 64 bits.
    const bool integerLiteral = raw.find_first_of(".eE") == std::string::npos;
    // 18446744073709551616 is one too large for 64 bits, so its text is kept next to the rounded
    // double. For 1e30 the digits stay empty and the writer formats the double.
    JsonNumber number{val, integerLiteral ? raw : std::string()};
    return put(JsonValue{std::move(number)});
  }
  bool string(string_t& val) override { return put(JsonValue{std::move(val)}); }
  // JSON text has no binary values; returning false would stop the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    return open(JsonValue{JsonObject{}});
  }
  bool key(string_t& val) override {
    // Held until the value arrives. An object opened as that value may overwrite it freely, since
    // place() has used the key by then.
    key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    return open(JsonValue{JsonArray{}});
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Kept for readFirstJsonValue, which sees only that the parse returned false.
    error_ = ex.what();
    return false;
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  template <typename Int>
  bool putInteger(double value, std::uint64_t magnitude, Int exact) {
    JsonNumber number{value, {}};
    // 2^53 + 1, 9007199254740993, would become 9007199254740992 as a double, so the exact digits
    // are stored beside it. Up to 2^53 the double is enough and the digits stay empty.
    if (magnitude > kExactIntegerLimit) number.digits = std::to_string(exact);
    return put(JsonValue{std::move(number)});
  }

  // Places `value` where the reader stands; returns where it went.
  JsonValue* place(JsonValue value) {
    // With no container open this is the outermost value. Otherwise it goes into the innermost
    // open container, and the returned pointer lets open() fill a nested container where it
    // already stands.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& top = *stack_.back();
    if (auto* array = std::get_if<JsonArray>(&top.value)) {
      array->push_back(std::move(value));
      return &array->back();
    }
    // A repeated key keeps its last value.
    auto& object = std::get<JsonObject>(top.value);
    // try_emplace leaves an existing member in place and returns it, and the assignment below then
    // replaces its value. That is what makes the last of several equal keys win.
    JsonValue& slot = object.try_emplace(std::move(key_)).first->second;
    slot = std::move(value);
    return &slot;
  }
  bool put(JsonValue value) {
    place(std::move(value));
    return true;
  }
  bool open(JsonValue container) {
    // Checked before the push, so 1000 nested containers are accepted and the 1001st is refused.
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    // The container's own parent does not grow while it is open, so the
    // pointer stays valid until close().
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string key_;
  std::string error_;
};

// The numbers are positions in JsonValue's variant, so reordering its alternatives means changing
// this switch as well.
const char* kindName(const JsonValue& value) {
  switch (value.value.index()) {
    case 0:
      return "null";
    case 1:
      return "a boolean";
    case 2:
      return "a number";
    case 3:
      return "a string";
    case 4:
      return "an array";
    default:
      return "an object";
  }
}

void appendNumber(std::string& out, const JsonNumber& number) {
  // The stored digits come first because the double beside them may be rounded.
  if (!number.digits.empty()) {
    out.append(number.digits);
  } else {
    out.append(formatJsonNumber(number.value));
  }
}

// Declared ahead because appendObject and appendValue call each other for nested values.
void appendValue(std::string& out, const JsonValue& value);

void appendObject(std::string& out, const JsonObject& object) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : object) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    appendValue(out, member);
  }
  out.push_back('}');
}

void appendValue(std::string& out, const JsonValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, JsonNumber>) {
          appendNumber(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            appendValue(out, v[i]);
          }
          out.push_back(']');
        } else {
          appendObject(out, v);
        }
      },
      value.value);
}

}  // namespace

// With strict off the parser stops after the first complete value, so text that follows it is not
// an error: {"a":1} xyz yields the object.
Result<JsonValue> readFirstJsonValue(std::string_view text) {
  ValueBuilder builder;
  const bool ok = nlohmann::json::sax_parse(
      text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
      /*strict=*/false);
  if (!ok) {
    // The builder's message covers syntax errors and excessive depth; the general text stands in
    // when parsing stopped without one.
    return std::unexpected(Error(builder.error().empty()
                                     ? std::string("invalid JSON")
                                     : builder.error()));
  }
  return std::move(builder.root());
}

// Any JSON value is read first and its kind checked afterwards, so valid JSON of the wrong kind
// gets its own message: [] gives "the configuration is an array, not a JSON object".
Result<JsonObject> readConfigObject(std::string_view text) {
  Result<JsonValue> value = readFirstJsonValue(text);
  if (!value) return std::unexpected(value.error());
  if (auto* object = std::get_if<JsonObject>(&value->value)) {
    return std::move(*object);
  }
  return std::unexpected(
      errorf("the configuration is %s, not a JSON object", {kindName(*value)}));
}

std::string writeConfigJson(const JsonValue& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string writeConfigJson(const JsonObject& object) {
  std::string out;
  appendObject(out, object);
  return out;
}

// Gets the shortest digits that read back as the same double, then places the decimal point
// itself. For 1500 the scientific form is 1.5e+03, so the digits are "15", the exponent is 3, k is
// 2 and n is 4.
std::string formatJsonNumber(double number) {
  // JSON has no spelling for infinity or NaN, so they become 0. Negative zero also compares equal
  // to 0 and loses its sign.
  if (number == 0 || !std::isfinite(number)) return "0";
  std::string out;
  if (number < 0) {
    out.push_back('-');
    number = -number;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char buffer[64];
  // The longest shortest-form double takes about two dozen characters, so 64 bytes suffice and the
  // result needs no error check.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number,
                                    std::chars_format::scientific);
  const std::string_view sci(buffer, result.ptr);
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view expText = sci.substr(ePos + 1);
  // from_chars accepts a minus sign but not a plus, so a plus has to be skipped.
  std::from_chars(expText.data() + (expText.front() == '+' ? 1 : 0),
                  expText.data() + expText.size(), exponent);

  // k digits, decimal point after n of them (ECMAScript Number::toString).
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  // A whole number, padded with zeros: 1500 has k = 2 and n = 4, so two zeros follow "15".
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has digits "125" and n = 2, which gives "12", the
    // point and "5".
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // A small fraction: 0.00015 has digits "15" and n = -3, so three zeros go between the point
    // and the digits.
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits);
  } else {
    // Exponent form for the very large and very small: 1e21 has n = 22 and becomes "1e+21", and
    // 1.5e-7 has n = -6 and stays "1.5e-7".
    out.push_back(digits.front());
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // The sign is written by hand because abs() below drops it, and a positive exponent must show
    // its plus. n - 1 is never 0 here, as n = 1 is handled by the branches above.
    out.push_back(n - 1 > 0 ? '+' : '-');
    out.append(std::to_string(std::abs(n - 1)));
  }
  return out;
}

}  // namespace vorlo
