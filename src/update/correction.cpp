/*
 * Forces fixed logging settings into an integration's configuration by a round trip through the
 * installer: stop, fetch, correct, save, start. The fetched text is parsed into an object, the
 * fixed keys are overwritten in it, and the object is written back as compact text. Once the stop
 * has succeeded, every way out attempts a start, so that a failed step does not by itself leave
 * the integration down. Failures are written to the client's log and not returned to the caller.
 */
#include "update/correction.h"

#include "installer/client.h"
#include "update/texts.h"

namespace vorlo {
namespace {

// The empty digits make the writer print the double; the values used here are far below 2^53 and
// therefore exact.
JsonValue integer(double value) { return JsonValue{JsonNumber{value, {}}}; }
JsonValue text(const char* value) { return JsonValue{std::string(value)}; }

}  // namespace

void applyConfigCorrections(std::string_view appName, JsonObject& params) {
  if (appName == "zindel-ms") {
    // operator[] adds a missing key, and the assignment replaces the whole value, so an old string
    // or object under the key is dropped, not merged.
    params["logRotateBytes"] = integer(100000000);
    params["logRotateDuration"] = integer(30);
    params["logRotateMaxFiles"] = integer(10);
  } else if (appName == "tarko-integration") {
    params["logLevel"] = text("DEBUG");
    params["logTarget"] = text("FILE");
    params["logFormat"] = text("JSON");
    params["logRotateBytes"] = integer(50000000);
    params["logRotateDuration"] = integer(30);
    params["logRotateMaxFiles"] = integer(3);
  }
}

void applyLoggingConfigurationCorrection(instClient& client,
                                         Integration& integration) {
  logger& log = client.log();
  log.log(false, kCorrectionStarted, {integration.Name});

  // If the stop fails there is nothing to restart, so this is the one failure that returns without
  // a start.
  if (auto stopped = client.doAction("stop", integration); !stopped) {
    log.log(false, kActionFailed, {"stop", stopped.error().message()});
    return;
  }

  // The integration was stopped here: a correction that cannot go on starts
  // it again with its configuration as it was.
  auto restart = [&] {
    if (auto started = client.doAction("start", integration); !started) {
      log.log(false, kCorrectionActionAborted,
              {"start", started.error().message()});
    }
  };

  Result<InstallerResponse> got = client.doAction("config/get", integration);
  if (!got) {
    log.log(false, kActionFailed, {"config/get", got.error().message()});
    restart();
    return;
  }
  // A reply without a data block carries no configuration text.
  const std::string config =
      got->InstallerData ? got->InstallerData->Config : std::string();

  // An empty text is not JSON, so a reply without configuration text fails here and takes the
  // restart path; nothing is saved.
  Result<JsonObject> params = readConfigObject(config);
  if (!params) {
    log.log(false, kConfigParseFailed, {params.error().message()});
    restart();
    return;
  }
  applyConfigCorrections(integration.Name, *params);
  const std::string corrected = writeConfigJson(*params);

  // A failed save is logged but does not return: the integration is still stopped, and the start
  // below has to follow.
  if (auto saved = client.doAction("config/save", integration, {corrected});
      !saved) {
    log.log(false, kActionFailed, {"config/save", saved.error().message()});
  }

  if (auto started = client.doAction("start", integration); !started) {
    log.log(false, kCorrectionActionAborted,
            {"start", started.error().message()});
    return;
  }
  log.log(false, kCorrectionCompleted, {integration.Name});
}

}  // namespace vorlo
