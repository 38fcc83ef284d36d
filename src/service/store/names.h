// Checks of the outside texts that become file names: an integration's name
// and a version text each name one directory below the service's root or the
// build store, so they must stay one plain path element.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace vorlo::service {

// Longest name or version text accepted, in bytes.
inline constexpr std::size_t kMaxNameLength = 128;

// Succeeds when `text` is usable as one directory name: not empty, at most
// kMaxNameLength bytes, no leading dot (which also rules out "." and ".."),
// no slash or backslash, no control character and no colon. `what` names the
// text in the error ("integration name", "version").
[[nodiscard]] Status checkPathElement(std::string_view text,
                                      std::string_view what);

// True when `text` is a version in the canonical form v<major>.<minor>.<patch>:
// three decimal numbers without leading zeros, each below 2^31, the form in
// which clients name a version they chose from a list.
bool isCanonicalVersion(std::string_view text);

// Succeeds when `path` is a relative path of elements that each pass
// checkPathElement, joined by single slashes (a file of a build).
[[nodiscard]] Status checkRelativePath(std::string_view path);

// The three numbers of a version text [v]MAJOR.MINOR.PATCH (missing parts
// are 0); nullopt when it is not of that form.
std::optional<std::array<long, 3>> parseVersion(std::string_view text);

// Compares two version texts of the form [v]MAJOR.MINOR.PATCH by their
// numbers (missing parts are 0). Returns nullopt when either is not of that
// form.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace vorlo::service
