/*
 * Leaves the integration it receives unchanged and reports nothing back.
 */
#include "installer/client.h"

namespace vorlo {
void instClient::applyLoggingConfigurationCorrection(Integration&) {}
}  // namespace vorlo
