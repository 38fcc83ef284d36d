// RFC 3339 time stamps, as the run log and the installer service print them.
#pragma once

#include <ctime>
#include <string>

namespace vorlo {

// `local` in RFC 3339 with whole seconds and the numeric offset
// `utcOffsetSeconds` ("Z" when the offset is zero).
std::string formatTimestamp(const std::tm& local, long utcOffsetSeconds);

}  // namespace vorlo
