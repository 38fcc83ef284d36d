// Path texts of integrations' directories, handled as plain text so that the
// rules of one system's paths can be applied (and tested) on another.
//
// The installer reports Windows paths ("C:\pos\pay\v1.3.0"); with a
// backslash separator a forward slash also counts as one, and a drive
// ("C:") or a share ("\\host\share") at the front is kept as it stands.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo {

// `path` cleaned: repeated separators collapse to one, "." elements go, and
// ".." removes the element before it (at the root it is dropped). An empty
// result is ".".
std::string cleanPath(std::string_view path, char separator);

// The non-empty `parts` joined with `separator`, then cleaned; "" when every
// part is empty.
std::string joinPath(std::initializer_list<std::string_view> parts,
                     char separator);

// The logs directory of a new version: the part of `workingDir` before its
// last separator, joined with `versionText` and "logs". When that part is
// only a root or a drive, the root stays ("C:\v1.3.0" gives
// "C:\v1.4.0\logs"). Fails when `workingDir` holds no separator.
[[nodiscard]] Result<std::string> newServiceLogsPath(
    std::string_view workingDir, std::string_view versionText, char separator);

}  // namespace vorlo
