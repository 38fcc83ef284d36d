// The fixed logging settings of the integrations that need them.
#pragma once

#include <string_view>

#include "installer/client.h"
#include "update/config_json.h"
#include "wire/records.h"

namespace vorlo {

// Sets the logging keys of `appName`'s row ("tarko-integration",
// "zindel-ms") at the top level of `params`, whatever stood there; keys are
// matched exactly. Any other name leaves `params` as it is.
void applyConfigCorrections(std::string_view appName, JsonObject& params);

// Rewrites the logging settings of "tarko-integration" and "zindel-ms"
// through the installer: stop, read the configuration, correct it, save it,
// start. When the configuration cannot be read or decoded after the stop, the
// integration is started again as it was. The outcome goes to the client's
// run log.
void applyLoggingConfigurationCorrection(instClient& client,
                                         Integration& integration);

}  // namespace vorlo
