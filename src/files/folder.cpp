/*
 * Lists folders and tells them from other targets, choosing the local file system or a share by
 * the form of the name. Share requests open a connection for one operation and close it before the
 * result is judged. Errors from a share pass through redaction before they reach the caller.
 */
#include "files/folder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/format.h"
#include "files/messages.h"
#include "files/redact.h"
#include "files/samba_filer.h"
#include "files/samba_path.h"
#include "platform/platform.h"

namespace vorlo {

namespace {

// Runs `use` on the share of `input.fileName` with the path within it, and
// releases the connection again. `form` words a failure of `use`.
template <typename T, typename Use>
Result<T> onShare(const uniFilerInput& input, Form form, Use use) {
  // Address and connection errors leave with their own wording and unredacted; the callers apply
  // redactError to them.
  auto path = sambaData(input.fileName);
  if (!path) return std::unexpected(path.error());
  auto connection =
      sambaConnect(path->host, path->share, input.userName, input.password);
  if (!connection) return std::unexpected(connection.error());
  // The result is held back so that the connection is closed after a failure as well as a success.
  Result<T> result = use(*connection->share, path->fsPath);
  (void)connection->shareClose();
  if (!result) {
    return std::unexpected(
        errorf(form, {redactFor(input, path->fsPath) + ": " +
                      redactFor(input, result.error().message())}));
  }
  return result;
}

}  // namespace

Result<FolderListing> listLocalFolder(const std::string& name) {
  const auto fail = [](const std::error_code& error) {
    return std::unexpected(errorf(kListingFolderError, {error.message()}));
  };
  std::error_code error;
  std::filesystem::directory_iterator entries(platform::pathFromUtf8(name),
                                              error);
  if (error) return fail(error);
  FolderListing listing;
  for (const std::filesystem::directory_iterator end; entries != end;
       entries.increment(error)) {
    if (error) return fail(error);
    // A separate code keeps an entry whose kind cannot be read from failing the listing; such an
    // entry is left out. Links are followed, so a link to a file counts as a file.
    std::error_code kindError;
    if (entries->is_regular_file(kindError)) {
      listing.files.push_back(platform::pathToUtf8(entries->path().filename()));
    } else if (entries->is_directory(kindError)) {
      ++listing.subfolders;
    }
  }
  // A failing increment turns the iterator into the end iterator, so the loop ends as if complete.
  // Without this check a listing broken off halfway would pass for a whole one.
  if (error) return fail(error);
  // The order is by bytes: upper-case ASCII letters come before lower-case ones.
  std::ranges::sort(listing.files);
  return listing;
}

Result<bool> isLocalFolder(const std::string& name) {
  std::error_code error;
  const bool folder =
      std::filesystem::is_directory(platform::pathFromUtf8(name), error);
  // A missing path is an answer, false, while other errors, such as denied access, are reported.
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(errorf(kListingFolderError, {error.message()}));
  }
  return folder;
}

Result<std::vector<std::string>> listFolder(const uniFilerInput& input) {
  Result<std::vector<std::string>> names;
  switch (detectTargetType(input.fileName)) {
    case osType::local: {
      auto listing = listLocalFolder(input.fileName);
      if (!listing) return std::unexpected(listing.error());
      names = std::move(listing->files);
      break;
    }
    case osType::samba:
      // The result type is spelled out because it cannot be deduced from the arguments.
      names = onShare<std::vector<std::string>>(
          input, kListingShareFolderError,
          [](platform::ShareConnection& share, const std::string& fsPath) {
            return share.list(fsPath);
          });
      break;
    case osType::http:
      return std::unexpected(errorf(kListingFolderError, {kHttpHasNoListing}));
  }
  if (!names) return std::unexpected(redactError(input, names.error()));
  // Puts names from a share in the same order as local ones, which arrive sorted.
  std::sort(names->begin(), names->end());
  return names;
}

Result<bool> isFolder(const uniFilerInput& input) {
  switch (detectTargetType(input.fileName)) {
    case osType::local:
      return isLocalFolder(input.fileName);
    case osType::samba: {
      auto folder = onShare<bool>(
          input, kListingShareFolderError,
          [](platform::ShareConnection& share, const std::string& fsPath) {
            return share.isFolder(fsPath);
          });
      if (!folder) return std::unexpected(redactError(input, folder.error()));
      return folder;
    }
    case osType::http:
      // An HTTP address is simply no folder here, whereas listFolder reports an error for it.
      return false;
  }
  // The switch has no default, so a value outside its cases ends here.
  return false;
}

}  // namespace vorlo
