// What the service's command line takes for granted and says of itself
// where the systems differ: where the root lies, where the service's log
// goes, how the launcher's pipe is named, and the lines of the usage text
// that tell so.
// On POSIX the root is /var/lib/installer-service and the log is standard
// error (the journal keeps it); on Windows the root is
// %ProgramData%\Vorlo\installer-service and the log a rotated file in it,
// since a service of the service control manager has no standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorlo::service {

struct ServiceDefaults {
  std::filesystem::path root;
  std::filesystem::path store;
  // The largest value of --notify-fd (a descriptor or a handle).
  std::uintptr_t largestNotifyHandle = 0;
  // Whether the launcher passes --stop-event.
  bool stopEvent = false;
  // The usage lines of --root and --store, of --grace-ms, of --allow-group
  // and of the launcher's options.
  std::string rootUsage;
  std::string graceUsage;
  std::string allowGroupUsage;
  std::string launcherUsage;
};

// The defaults of this system.
const ServiceDefaults& serviceDefaults();

// The file the service's log goes to for the root `root`; nullopt when it
// goes to standard error.
std::optional<std::filesystem::path> serviceLogFile(
    const std::filesystem::path& root);

}  // namespace vorlo::service
