#include <system_error>

#include "platform/os_error.h"
#include "platform/platform.h"
#include "platform/private_folder.h"

namespace vorlo::platform {

Status makePrivateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!error) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  if (error) {
    return fail(osError("making the private folder " + pathToUtf8(folder),
                        error.value()));
  }
  return {};
}

}  // namespace vorlo::platform
