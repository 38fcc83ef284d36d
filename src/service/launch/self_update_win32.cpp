// The self-update's questions to programs on Windows: not made. A build of
// the service is not asked its version here, so none is swapped in; the
// launcher of this system does not apply the service's own updates.
#include <system_error>

#include "common/format.h"
#include "service/launch/self_update.h"
#include "service/launch/self_update_system.h"

namespace vorlo::service {

namespace fs = std::filesystem;

Status createProgramFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::create_directory(folder, ec)) {
    return fail(errorf("creating %s: %s",
                       {folder.string(), ec ? ec.message() : "it exists"}));
  }
  return {};
}

std::optional<ServiceUser> userNamed(const std::string&) {
  return std::nullopt;
}

bool becomeUser(const ServiceUser&) { return false; }

bool killedFromOutside(int) { return false; }

bool dieWithParent(pid_t) { return false; }

VersionAnswer checkReportedVersion(const fs::path&, const std::string&,
                                   std::chrono::milliseconds,
                                   const std::optional<ServiceUser>&) {
  return {VersionCheck::kRefused,
          "asking a program its version is not supported on this system"};
}

std::optional<std::string> reportedVersion(const fs::path&,
                                           std::chrono::milliseconds,
                                           const std::optional<ServiceUser>&) {
  return std::nullopt;
}

}  // namespace vorlo::service
