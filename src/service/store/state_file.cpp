#include "service/store/state_file.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "service/store/json_checks.h"
#include "service/store/names.h"

namespace vorlo::service {
namespace {

using Json = nlohmann::json;

// The integer `key` of `entry` within [minimum, maximum]; `fallback` when
// the key is missing.
Result<long long> integerField(const Json& entry, const char* key,
                               long long minimum, long long maximum,
                               long long fallback) {
  const auto found = entry.find(key);
  if (found == entry.end()) return fallback;
  // A number written with a fraction or an exponent is parsed as floating point and refused here,
  // even when its value is whole.
  if (!found->is_number_integer()) {
    return fail(errorf("%s is not an integer", {key}));
  }
  // The upper bound is tested on the unsigned value first, because 18446744073709551615 would turn
  // into -1 as a long long. The cast of maximum relies on callers passing a bound that is not
  // negative.
  if (found->is_number_unsigned() &&
      found->get<unsigned long long>() >
          static_cast<unsigned long long>(maximum)) {
    return fail(errorf("%s is out of range", {key}));
  }
  const long long value = found->get<long long>();
  if (value < minimum || value > maximum) {
    return fail(errorf("%s is out of range", {key}));
  }
  return value;
}

Result<StateEntry> readEntry(const std::string& name, const Json& entry) {
  if (auto checked = checkPathElement(name, "name"); !checked) {
    return fail(checked.error());
  }
  if (!entry.is_object()) return fail("the entry is not an object");
  StateEntry read;
  const auto version = entry.find("version");
  if (version == entry.end() || !version->is_string()) {
    return fail("version is not a string");
  }
  read.version = version->get<std::string>();
  if (auto checked = checkPathElement(read.version, "version"); !checked) {
    return fail(checked.error());
  }
  if (const auto binary = entry.find("binary"); binary != entry.end()) {
    if (!binary->is_string()) return fail("binary is not a string");
    read.binary = binary->get<std::string>();
    if (!read.binary.empty()) {
      if (auto checked = checkRelativePath(read.binary); !checked) {
        return fail(checked.error());
      }
    }
  }
  if (const auto running = entry.find("running"); running != entry.end()) {
    if (!running->is_boolean()) return fail("running is not a boolean");
    read.running = running->get<bool>();
  }
  // 1 is init: never a process of ours, and never to be signalled.
  auto pid = integerField(entry, "pid", 0, kMaxPid, 0);
  if (!pid) return fail(pid.error());
  if (*pid == 1) return fail("pid is out of range");
  read.pid = static_cast<std::int64_t>(*pid);
  auto restarts =
      integerField(entry, "restarts", 0, std::numeric_limits<int>::max(), 0);
  if (!restarts) return fail(restarts.error());
  read.restarts = *restarts;
  return read;
}

}  // namespace

Result<StateContent> parseState(std::string_view text) {
  const auto json = parseBoundedJson(text);
  // Short-circuiting keeps json from being used when the parse has failed.
  if (!json || !json->is_object()) return fail("not a JSON object");
  const auto integrations = json->find("integrations");
  if (integrations == json->end() || !integrations->is_object()) {
    return fail("no object \"integrations\"");
  }
  StateContent content;
  for (const auto& [name, entry] : integrations->items()) {
    auto read = readEntry(name, entry);
    if (!read) {
      // The name goes into the text because the entry itself is not kept, so this is the only
      // trace of it in the result.
      content.refused.push_back(name + ": " + read.error().message());
      continue;
    }
    content.entries[name] = std::move(*read);
  }
  return content;
}

std::string formatState(const std::map<std::string, StateEntry>& entries) {
  Json integrations = Json::object();
  for (const auto& [name, entry] : entries) {
    // nlohmann::json turns a braced list into an object when each element is a pair that starts
    // with a string, which is the case for these five.
    integrations[name] = {{"version", entry.version},
                          {"binary", entry.binary},
                          {"running", entry.running},
                          {"pid", entry.pid},
                          {"restarts", entry.restarts}};
  }
  return Json{{"integrations", integrations}}.dump(2) + "\n";
}

}  // namespace vorlo::service
