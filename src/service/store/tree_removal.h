// Removing a directory tree that others may have written: nothing is
// followed, and a tree of any depth is removed with two descriptors open at
// a time, so that a chain of folders deeper than the descriptor limit (which
// a recursive removal holding one descriptor per level runs out on) goes
// like any other. Every failure is reported, with the entry it concerns.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace vorlo::service {

// Removes the entry `name` of the open directory descriptor `directory` (on
// POSIX systems) with everything
// below it, following no symbolic link (a link is removed as itself). An
// entry that does not exist is no failure. `shown` names the entry in the
// error. A folder that is swapped for another while it is removed (its
// parent, reached again by "..", is not the one it was reached from) ends the
// removal with an error rather than a removal elsewhere.
[[nodiscard]] Status removeTreeAt(int directory, const std::string& name,
                                  const std::filesystem::path& shown);

// The same for the absolute path `path`, whose parent is opened without
// following a link on the way. A missing path or parent is no failure. On
// Windows a reparse point (a junction, a symbolic link) is removed as itself
// and never entered.
[[nodiscard]] Status removeTreeNoFollow(const std::filesystem::path& path);

}  // namespace vorlo::service
