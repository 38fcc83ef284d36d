// The libsmbclient address of a file on a share. POSIX only.
#pragma once

#include <string>

namespace vorlo::platform {

// The libsmbclient address of `fsPath` (backslash-separated) on the share:
// "smb://host/share/" followed by the path with slashes for backslashes.
// Every byte that the library's address parser could take for something
// else is percent-encoded, so host, share and path always stay what they are.
std::string sambaUrl(const std::string& host, const std::string& share,
                     const std::string& fsPath);

}  // namespace vorlo::platform
