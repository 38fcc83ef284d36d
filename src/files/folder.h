// Folders of the uniform file access: the files directly inside a local or
// share folder.
#pragma once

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

}  // namespace vorlo
