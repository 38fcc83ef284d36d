#include "service/service_defaults.h"

namespace vorlo::service {

const ServiceDefaults& serviceDefaults() {
  static const ServiceDefaults defaults{
      .root = "/var/lib/installer-service",
      .store = "/var/lib/installer-service/store",
      .largestNotifyHandle = 1023,
      .stopEvent = false,
      .rootUsage =
          "  --root DIR             state, cache and installed integrations\n"
          "                         (default /var/lib/installer-service)\n"
          "  --store DIR            build store: STORE/<name>/<version>/\n"
          "                         (default "
          "/var/lib/installer-service/store)\n",
      .graceUsage =
          "  --grace-ms N           wait after SIGTERM before an integration "
          "is\n"
          "                         killed on stop (default 5000)\n",
      .allowGroupUsage =
          "  --allow-group NAME     members of group NAME may use the "
          "interface\n"
          "                         (root and the service's own user always "
          "may)\n",
      .launcherUsage =
          "  --notify-fd N          report to the launcher on descriptor N\n",
  };
  return defaults;
}

std::optional<std::filesystem::path> serviceLogFile(
    const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace vorlo::service
