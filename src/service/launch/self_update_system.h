// What the self-update asks of the system beside its files: the folder the
// new program is copied into and the rename that swaps a program, one file
// of each system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo::service {

// Creates the folder `folder` that a new program is copied into: readable
// by every user, so that the service's user can run the copy, and writable
// by its creator alone. Fails when it exists.
[[nodiscard]] Status createProgramFolder(const std::filesystem::path& folder);

// Renames `from` over `to`, replacing it in one step; the rename has reached
// the disk when it returns (on POSIX once the folder is synced after it).
// The error is the system's text alone.
[[nodiscard]] Status renameReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// The version in `said`, what a program asked its version wrote:
// "installer-service <version>\n" with a canonical version; nullopt for any
// other text. Whether the program also ended well is each system's own
// question.
std::optional<std::string> versionInAnswer(std::string_view said);

}  // namespace vorlo::service
