#include "applist/applist.h"

#include "platform/platform.h"

namespace vorlo {
const Error& noUpdates() {
  static const Error e("no updates");
  return e;
}
std::string hostName() {
  auto h = platform::hostName();
  return h ? *h : "unknown_host";
}
std::string exampleUpdateFileName() { return "update_" + hostName() + ".yaml"; }
Result<requiredApps> getRequireApps(const uniFilerInput&) {
  return fail(noUpdates());
}
Result<requiredApps> readAppList(uniFile&) { return fail(noUpdates()); }
void createExampleFile(const Integrations&, logger&) {}
}  // namespace vorlo
