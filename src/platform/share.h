// Files on SMB shares through the platform's SMB client.
//
// On Windows the system itself connects to \\host\share with the given
// credentials and opens files by their UNC path (share_win32.cpp); elsewhere
// libsmbclient, loaded when the first share is connected, does the same
// (share_smbclient.cpp). Either way a file opened for appending is a shared
// append (platform/shared_append.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/file.h"
#include "platform/shared_append.h"

namespace vorlo::platform {

// One connection to a share. Files opened through it stay usable until
// release(); the owner releases it after closing them. Paths are
// backslash-separated and relative to the share ("" is its root). Errors are
// the system's texts, without the path.
class ShareConnection {
 public:
  virtual ~ShareConnection() = default;
  // Opens `fsPath` with the open-mode flags of uniFilerInput (platform/
  // file.h); a created file gets permission 0644. With kOpenAppend the file
  // is a shared append under the policy given to connectShare.
  virtual Result<std::unique_ptr<uniFile>> open(const std::string& fsPath,
                                                int flags) = 0;
  // The names of the regular files directly inside the folder `fsPath`, in
  // the order the server gives them.
  virtual Result<std::vector<std::string>> list(const std::string& fsPath) = 0;
  // Whether `fsPath` is a folder; false when nothing of that name exists.
  virtual Result<bool> isFolder(const std::string& fsPath) = 0;
  // Ends the connection when this process made it; a connection that already
  // existed stays. Failures are ignored. Idempotent.
  virtual void release() = 0;
};

// Connects to `share` on `host` (port 445) with `userName` and `password`.
// On Windows, where the machine already holds a connection to that server
// under other credentials, that connection is used. The error is the
// system's text (never the password). `policy` (its waiter) must outlive the
// connection's files.
[[nodiscard]] Result<std::unique_ptr<ShareConnection>> connectShare(
    const std::string& host, const std::string& share,
    const std::string& userName, const std::string& password,
    const SharedAppendPolicy& policy = {});

}  // namespace vorlo::platform
