// Share paths: "[smb:]\\host\share\path\in\share" taken apart, and the
// share as error texts show it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo {

// The parts of a share path.
struct sambaPath {
  std::string host;
  std::string share;
  std::string fsPath;  // backslash-separated, relative to the share
};

// Takes a share path apart: trims every leading 's', 'm', 'b' and ':', drops
// the next two characters and splits the rest at backslashes. Fails with
// "getting Samba data, error: parsing a file path, error, this is not a share
// path" when fewer than three parts come out.
[[nodiscard]] Result<sambaPath> sambaData(std::string_view fileName);

// The share as error texts name it, "\\host\share", with the passwords of
// the address and `password` (the login's) hidden.
std::string shownShare(const std::string& host, const std::string& share,
                       const std::string& password);

// Refuses, before any network access, a share that cannot be reached: no
// host, a host with a port (the server is always reached on port 445), no
// share. Fails with "Samba server connection, error: ..." naming `shown`.
[[nodiscard]] Status checkShareAddress(const std::string& host,
                                       const std::string& share,
                                       const std::string& shown);

}  // namespace vorlo
