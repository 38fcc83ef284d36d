// The fixed logging settings of the integrations that need them.
#pragma once

#include <string_view>

#include "installer/config_json.h"

namespace vorlo {

// Sets the logging keys of `appName`'s row ("tarko-integration",
// "zindel-ms") at the top level of `params`, whatever stood there; keys are
// matched exactly. Any other name leaves `params` as it is.
void applyConfigCorrections(std::string_view appName, JsonObject& params);

}  // namespace vorlo
