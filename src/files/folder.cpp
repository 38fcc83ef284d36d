// Local folders only; shares are listed by the share layer.
#include "files/folder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace vorlo {

Result<std::vector<std::string>> listFolder(const uniFilerInput& input) {
  if (detectTargetType(input.fileName) != osType::local) {
    return fail("listing a folder, error: not a local folder");
  }
  std::error_code error;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(platform::pathFromUtf8(input.fileName),
                                         error);
  for (; !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file(error)) {
      names.push_back(platform::pathToUtf8(it->path().filename()));
    }
  }
  if (error) return fail("listing a folder, error: " + error.message());
  std::sort(names.begin(), names.end());
  return names;
}

Result<bool> isFolder(const uniFilerInput& input) {
  if (detectTargetType(input.fileName) != osType::local) return false;
  std::error_code error;
  return std::filesystem::is_directory(platform::pathFromUtf8(input.fileName),
                                       error);
}

}  // namespace vorlo
