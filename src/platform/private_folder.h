// A folder that only the machine's own administration may read and write:
// the installer service's root, where its state, certificate, key and
// installed programs lie.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace vorlo::platform {

// Makes `folder` (with its parents) when it is missing, and sets its rights
// whether it was there or not. On Windows its access list becomes full
// control for SYSTEM and the Administrators group alone, inherited by
// everything below it, and nothing is inherited from above it; elsewhere its
// mode becomes 0700 (its owner alone).
[[nodiscard]] Status makePrivateFolder(const std::filesystem::path& folder);

}  // namespace vorlo::platform
