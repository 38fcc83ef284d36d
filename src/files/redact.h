// Hiding of passwords in texts that are shown or written: error texts, run-log
// entries and console lines that name an address or a share path.
#pragma once

#include <string>
#include <string_view>

namespace vorlo {

// `text` with the password of every address's user part replaced by "xxxxx".
// An address is whatever follows "//" or two backslashes up to the next
// slash, backslash or white space; when it holds an '@', the part before the
// last '@' is the user part, and everything in it after the first ':' is the
// password ("http://ann:secret@srv/a" gives "http://ann:xxxxx@srv/a",
// "\\ann:secret@srv\share" gives "\\ann:xxxxx@srv\share"). Texts without a
// password are returned unchanged.
std::string redactCredentials(std::string_view text);

}  // namespace vorlo
