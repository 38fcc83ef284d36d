// Folder listings for the fleet report: the files directly inside a local
// folder or a folder on a share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "files/unifile.h"

namespace vorlo {

// The names (not paths) of the regular files directly inside the folder
// `input.fileName` (a local folder, or a share folder \\host\share\dir with
// input's credentials), sorted by name. HTTP addresses have no listing.
[[nodiscard]] Result<std::vector<std::string>> listFolder(
    const uniFilerInput& input);
// Whether `input.fileName` names a folder (local or share).
[[nodiscard]] Result<bool> isFolder(const uniFilerInput& input);

// A local folder's regular files (names, sorted) and how many folders lie
// beside them. For a path known to be local whatever its first letters.
struct FolderListing {
  std::vector<std::string> files;
  std::size_t subfolders = 0;
};
[[nodiscard]] Result<FolderListing> listLocalFolder(const std::string& path);
// Whether the local `path` names a folder; false when nothing is there.
[[nodiscard]] Result<bool> isLocalFolder(const std::string& path);

}  // namespace vorlo
