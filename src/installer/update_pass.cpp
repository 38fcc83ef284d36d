/*
 * Gives answers that do not depend on the arguments: a version lookup fails with errorNoVersion(),
 * the update check leaves the integrations untouched, a name search reports false, and the filter
 * returns `apps` unnarrowed.
 */
#include "installer/update_pass.h"

#include "installer/client.h"

namespace vorlo {
Result<versionRef> instClient::getVersionFromBucket(const std::string&,
                                                    const std::string&) {
  return fail(errorNoVersion());
}
void instClient::checkAndUpdateApps(Integrations&, const requiredApps&, bool) {}
}  // namespace vorlo
namespace vorlo {
std::pair<std::string, bool> containsString(const requiredApps&,
                                            std::string_view) {
  return {"", false};
}
Integrations filterByNameAndVersion(Integrations& apps, const requiredApps&) {
  return apps;
}
}  // namespace vorlo
