// What the self-update asks of the system beside its files: the folder the
// new program is copied into, one file of each system.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace vorlo::service {

// Creates the folder `folder` that a new program is copied into: readable
// by every user, so that the service's user can run the copy, and writable
// by its creator alone. Fails when it exists.
[[nodiscard]] Status createProgramFolder(const std::filesystem::path& folder);

}  // namespace vorlo::service
