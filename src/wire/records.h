// The records of the installer interface, as they travel as JSON between the
// updater and the installer service, and the JSON rules both sides follow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "wire/json_writer.h"

namespace vorlo {

// One installed integration as the installer reports it.
struct Integration {
  std::string Name;        // "name"
  std::string Filename;    // "binaryName"
  std::string Status;      // "status"
  std::string Version;     // "version"
  std::string WorkingDir;  // "directory"
  std::string Config;      // "config"
};

// The installed integrations. The records are shared: the update pass, the
// replacement procedure and the correction work on the same records, and the
// replacement overwrites a record's Version in place.
using Integrations = std::vector<std::shared_ptr<Integration>>;

// The data block of a reply.
struct InstallerData {
  std::vector<std::string> List;  // "builds"
  std::string Config;             // "config"
  std::vector<std::string> Logs;  // "logs"
  std::string Readme;             // "readme"
  std::string Description;        // "description"
  std::string Version;            // "version"
  // "integrations"; absent when the key is missing or null, as opposed to
  // present and empty.
  std::optional<vorlo::Integrations> Integrations;
};

// The body of every POST.
struct InstallerRequest {
  std::string Entity;           // "entity"
  std::string Version;          // "version"
  std::string Config;           // "config"
  bool RestartService = false;  // "restartService"
};

// The body of a reply with HTTP status 200.
struct InstallerResponse {
  std::int32_t StatusCode = 0;  // "httpCode"
  std::string DateTime;         // "dateTime"
  std::string Status;           // "status"
  std::string Message;          // "message"
  // "data"; absent when the reply carried none or null.
  std::optional<vorlo::InstallerData> InstallerData;
};

// The body of a reply with any other status.
struct InstallerErrorResponse {
  std::int32_t StatusCode = 0;  // "httpCode"
  std::string Status;           // "status"
  std::string DateTime;         // "dateTime"
  std::string Message;          // "message"
};

// JSON text of a request: keys in the order of the record, empty fields left
// out, followed by one line feed. <, >, &, U+2028 and U+2029 are written as
// \u escapes and invalid UTF-8 as U+FFFD.
std::string writeRequestJson(const InstallerRequest& request);

// Reads the first JSON value of `body` into `response`; whatever follows it
// is not examined. Keys match without regard to case, an exact match winning;
// missing and null keys leave fields empty. A value of the wrong type, a
// fraction or an integer outside 32 bits fails.
[[nodiscard]] Status readResponseJson(std::string_view body,
                                      InstallerResponse& response);
[[nodiscard]] Status readErrorResponseJson(std::string_view body,
                                           InstallerErrorResponse& response);

// Writers used by the installer service, by the same string rules: `data`
// and `message` left out when empty.
std::string writeResponseJson(const InstallerResponse& response);
std::string writeErrorResponseJson(const InstallerErrorResponse& response);

}  // namespace vorlo
