// The configuration rewrite. Property: a rewritten text reads back to the
// same value and rewrites to the same bytes.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "update/config_json.h"

namespace {

using vorlo::JsonValue;

// Declared ahead because objects and values compare each other recursively.
bool sameValue(const JsonValue& a, const JsonValue& b);

// Walks both objects in step, so members must match in iteration order as well as in name and
// value. Equal sizes are checked first because the loop tests only `i` against its end.
bool sameValue(const vorlo::JsonObject& a, const vorlo::JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !sameValue(i->second, j->second)) return false;
  }
  return true;
}

// Once the indexes agree, both sides hold the same alternative, so no std::get on `b` below can
// throw.
bool sameValue(const JsonValue& a, const JsonValue& b) {
  if (a.value.index() != b.value.index()) return false;
  // Digits count only when both sides carry them: equal doubles with digits 9007199254740992 and
  // 9007199254740993 are different numbers.
  if (const auto* x = std::get_if<vorlo::JsonNumber>(&a.value)) {
    const auto& y = std::get<vorlo::JsonNumber>(b.value);
    // A number written from a double may read back with its own digits
    // (beyond 2^53); it is the same number when the doubles agree.
    return x->value == y.value &&
           (x->digits.empty() || y.digits.empty() || x->digits == y.digits);
  }
  if (const auto* x = std::get_if<vorlo::JsonArray>(&a.value)) {
    const auto& y = std::get<vorlo::JsonArray>(b.value);
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!sameValue((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* x = std::get_if<vorlo::JsonObject>(&a.value)) {
    return sameValue(*x, std::get<vorlo::JsonObject>(b.value));
  }
  if (const auto* x = std::get_if<bool>(&a.value)) {
    return *x == std::get<bool>(b.value);
  }
  if (const auto* x = std::get_if<std::string>(&a.value)) {
    return *x == std::get<std::string>(b.value);
  }
  return true;  // both null
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace vorlo;
  const std::string_view text = fuzz::asText(data, size);
  auto first = readFirstJsonValue(text);
  // Input that does not read as JSON has no property to check.
  if (!first) return 0;
  const std::string written = writeConfigJson(*first);
  auto reread = readFirstJsonValue(written);
  // The message is built even when the check holds, hence the test before reread.error(). A
  // failure aborts here, so `*reread` is valid below.
  fuzz::require(reread.has_value(),
                "a rewritten text does not read: " + written + " (" +
                    (reread ? "" : reread.error().message()) + ")");
  fuzz::require(sameValue(*first, *reread),
                "a rewritten text reads back to another value: " + written);
  // Comparing bytes also catches what sameValue lets pass, such as digits present on one side
  // only.
  const std::string rewritten = writeConfigJson(*reread);
  fuzz::require(rewritten == written,
                "a rewritten text rewrites to other bytes: " + written +
                    " then " + rewritten);
  (void)readConfigObject(text);
  return 0;
}
