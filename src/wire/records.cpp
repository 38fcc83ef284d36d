#include "wire/records.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <spanstream>

#include "common/format.h"
#include "common/utf8.h"
#include "wire/json_writer.h"

namespace vorlo {
namespace {

// The document order of keys is kept, so that among keys that differ only in
// letter case the last one read wins.
using Json = nlohmann::ordered_json;

void appendIntegration(JsonWriter& json, const Integration& integration) {
  json.open('{');
  json.key("name").text(integration.Name);
  json.key("binaryName").text(integration.Filename);
  json.key("status").text(integration.Status);
  json.key("version").text(integration.Version);
  json.key("directory").text(integration.WorkingDir);
  json.key("config").text(integration.Config);
  json.close('}');
}

void appendData(JsonWriter& json, const InstallerData& data) {
  json.open('{');
  json.textsIfSet("builds", data.List);
  json.textIfSet("config", data.Config);
  json.textsIfSet("logs", data.Logs);
  json.textIfSet("readme", data.Readme);
  json.textIfSet("description", data.Description);
  json.textIfSet("version", data.Version);
  // Like every other field of the block, an empty list is left out; a
  // reader then finds the list absent ("nothing installed").
  if (data.Integrations && !data.Integrations->empty()) {
    json.key("integrations").open('[');
    for (const auto& integration : *data.Integrations) {
      if (integration) {
        appendIntegration(json, *integration);
      } else {
        json.raw("null");
      }
    }
    json.close(']');
  }
  json.close('}');
}

// ---------------------------------------------------------------------------
// Reading

// The name of a JSON value's type, for error texts.
std::string_view typeName(const Json& value) {
  if (value.is_number_float()) return "a fraction";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "null";
}

Error wrongType(std::string_view key, const Json& value,
                std::string_view wanted) {
  return errorf("cannot read %s as \"%s\", which must be %s",
                {typeName(value), key, wanted});
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of the member `key` of `object`: the exact key if present, else
// the last key that equals it without regard to case; nullptr when none.
const Json* member(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (equalsIgnoringCase(it.key(), key)) found = &it.value();
  }
  return found;
}

Status readString(const Json& object, std::string_view key,
                  std::string& field) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) return fail(wrongType(key, *value, "a string"));
  field = value->get_ref<const std::string&>();
  return {};
}

Status readInt32(const Json& object, std::string_view key,
                 std::int32_t& field) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(kMax)) {
      return fail(errorf("the number %s of \"%s\" is outside 32 bits",
                         {value->dump(), key}));
    }
    field = static_cast<std::int32_t>(number);
    return {};
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number < kMin || number > kMax) {
      return fail(errorf("the number %s of \"%s\" is outside 32 bits",
                         {value->dump(), key}));
    }
    field = static_cast<std::int32_t>(number);
    return {};
  }
  return fail(wrongType(key, *value, "a 32-bit integer"));
}

Status readStrings(const Json& object, std::string_view key,
                   std::vector<std::string>& field) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) {
    return fail(wrongType(key, *value, "a list of strings"));
  }
  std::vector<std::string> strings;
  strings.reserve(value->size());
  for (const Json& element : *value) {
    if (element.is_null()) {
      strings.emplace_back();
    } else if (element.is_string()) {
      strings.push_back(element.get<std::string>());
    } else {
      return fail(wrongType(key, element, "a list of strings"));
    }
  }
  field = std::move(strings);
  return {};
}

Status readIntegration(const Json& object, Integration& integration) {
  for (auto [key, field] : {
           std::pair{"name", &integration.Name},
           std::pair{"binaryName", &integration.Filename},
           std::pair{"status", &integration.Status},
           std::pair{"version", &integration.Version},
           std::pair{"directory", &integration.WorkingDir},
           std::pair{"config", &integration.Config},
       }) {
    if (auto read = readString(object, key, *field); !read) return read;
  }
  return {};
}

Status readIntegrations(const Json& object,
                        std::optional<Integrations>& field) {
  const Json* value = member(object, "integrations");
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) {
    return fail(wrongType("integrations", *value, "a list of objects"));
  }
  Integrations list;
  list.reserve(value->size());
  for (const Json& element : *value) {
    // A null element would leave a record that every later step would have
    // to guard against; such a list is refused like any other wrong value.
    if (!element.is_object()) {
      return fail(wrongType("integrations", element, "a list of objects"));
    }
    auto integration = std::make_shared<Integration>();
    if (auto read = readIntegration(element, *integration); !read) return read;
    list.push_back(std::move(integration));
  }
  field = std::move(list);
  return {};
}

Status readData(const Json& object, std::optional<InstallerData>& field) {
  const Json* value = member(object, "data");
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_object()) return fail(wrongType("data", *value, "an object"));
  InstallerData data;
  if (auto r = readStrings(*value, "builds", data.List); !r) return r;
  if (auto r = readString(*value, "config", data.Config); !r) return r;
  if (auto r = readStrings(*value, "logs", data.Logs); !r) return r;
  if (auto r = readString(*value, "readme", data.Readme); !r) return r;
  if (auto r = readString(*value, "description", data.Description); !r) {
    return r;
  }
  if (auto r = readString(*value, "version", data.Version); !r) return r;
  if (auto r = readIntegrations(*value, data.Integrations); !r) return r;
  field = std::move(data);
  return {};
}

// The first JSON value of `body`; what follows it is not examined. Bytes
// that are not valid UTF-8 read as U+FFFD.
Result<Json> parseFirstValue(std::string_view body) {
  const std::string text = toValidUtf8(body);
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  Json value;
  try {
    in >> value;
  } catch (const Json::exception& e) {
    // The library's texts begin with a bracketed identifier; the rest is
    // the reason.
    std::string_view reason = e.what();
    if (const auto end = reason.find("] "); end != std::string_view::npos) {
      reason.remove_prefix(end + 2);
    }
    return fail(std::string(reason));
  }
  return value;
}

// Parses `body` and hands its top-level object to `read`. A top-level null
// leaves the record empty, as a null does for any field.
template <typename Read>
Status readObject(std::string_view body, Read read) {
  auto value = parseFirstValue(body);
  if (!value) return fail(value.error());
  if (value->is_null()) return {};
  if (!value->is_object()) {
    return fail(errorf("cannot read %s as a reply, which must be an object",
                       {typeName(*value)}));
  }
  return read(*value);
}

}  // namespace

std::string writeRequestJson(const InstallerRequest& request) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  json.textIfSet("entity", request.Entity);
  json.textIfSet("version", request.Version);
  json.textIfSet("config", request.Config);
  if (request.RestartService) json.key("restartService").boolean(true);
  json.close('}');
  out.push_back('\n');
  return out;
}

Status readResponseJson(std::string_view body, InstallerResponse& response) {
  return readObject(body, [&](const Json& object) -> Status {
    InstallerResponse read;
    if (auto r = readInt32(object, "httpCode", read.StatusCode); !r) return r;
    if (auto r = readString(object, "dateTime", read.DateTime); !r) return r;
    if (auto r = readString(object, "status", read.Status); !r) return r;
    if (auto r = readString(object, "message", read.Message); !r) return r;
    if (auto r = readData(object, read.InstallerData); !r) return r;
    response = std::move(read);
    return {};
  });
}

Status readErrorResponseJson(std::string_view body,
                             InstallerErrorResponse& response) {
  // Every field is read on its own: a field of the wrong type is reported
  // but does not keep the others from being read, so that an error reply
  // still shows what it could of its status and message.
  return readObject(body, [&](const Json& object) -> Status {
    Status first;
    const auto keep = [&](Status read) {
      if (!read && first) first = std::move(read);
    };
    keep(readInt32(object, "httpCode", response.StatusCode));
    keep(readString(object, "status", response.Status));
    keep(readString(object, "dateTime", response.DateTime));
    keep(readString(object, "message", response.Message));
    return first;
  });
}

std::string writeResponseJson(const InstallerResponse& response) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  json.key("httpCode").integer(response.StatusCode);
  json.key("dateTime").text(response.DateTime);
  json.key("status").text(response.Status);
  json.textIfSet("message", response.Message);
  if (response.InstallerData) {
    appendData(json.key("data"), *response.InstallerData);
  }
  json.close('}');
  return out;
}

std::string writeErrorResponseJson(const InstallerErrorResponse& response) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  json.key("httpCode").integer(response.StatusCode);
  json.key("status").text(response.Status);
  json.key("dateTime").text(response.DateTime);
  json.key("message").text(response.Message);
  json.close('}');
  return out;
}

}  // namespace vorlo
