// The files layer's fixed texts: the system's own texts, typos included,
// read by the fleet report and by operators' scripts; change none of them.
// Each %s takes the underlying failure's text (see platform/messages.h).
#pragma once

#include <string_view>

#include "common/format.h"

namespace vorlo {

// A local file that cannot be opened.
inline constexpr Form kOpeningFileError = "opening a file, error: %s";
// A name that is not a share path; %s is kNotASharePath.
inline constexpr Form kGettingSambaDataError = "getting Samba data, error: %s";
inline constexpr std::string_view kNotASharePath =
    "parsing a file path, error, this is not a share path";
// Connecting, logging in to or mounting a share fails.
inline constexpr Form kSambaConnectionError =
    "Samba server connection, error: %s";
// A file on a mounted share that cannot be opened.
inline constexpr Form kOpeningShareFileError =
    "opening a file on Samba share, error: %s";
// A GET of an HTTP address that gave no response.
inline constexpr Form kDownloadingFileError = "downloading file, error: %s";
// The body of an HTTP response that could not be read.
inline constexpr Form kReadingHttpBodyError =
    "reading from HTTP body, error: %s";
// A local folder that cannot be listed.
inline constexpr Form kListingFolderError = "listing a folder, error: %s";
// A folder on a mounted share that cannot be listed.
inline constexpr Form kListingShareFolderError =
    "listing a folder on Samba share, error: %s";
// What kListingFolderError says of an HTTP address.
inline constexpr std::string_view kHttpHasNoListing =
    "an HTTP address has no folder listing";

}  // namespace vorlo
