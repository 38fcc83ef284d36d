// The platform layer's fixed texts: the system's own texts, typos included,
// read by the fleet report and by operators' scripts; change none of them.
// They fill the %s of the files layer's messages (files/messages.h).
#pragma once

#include <string_view>

#include "common/format.h"

namespace vorlo::platform {

// A shared append that waited out its whole limit; %s is the limit in ms.
inline constexpr Form kStillInUseByAnotherWriter =
    "the file stayed in use by another writer for %s ms";
// A shared append whose server did not tell the end of file; the system's
// text follows.
inline constexpr std::string_view kFindingEndOfFile =
    "finding the end of the file: ";
// Read of a file opened for appending on a share.
inline constexpr std::string_view kReadingSharedAppend =
    "reading a file that is appended to on a share";
// Use of a file after its Close.
inline constexpr std::string_view kFileAlreadyClosed = "file already closed";
// A write that the server accepted without taking a byte.
inline constexpr std::string_view kNothingWritten =
    "writing to a file on a share: nothing written";

}  // namespace vorlo::platform
