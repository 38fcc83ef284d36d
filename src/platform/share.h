// Files on SMB shares through the operating system's own client.
//
// Windows only: there the system connects to \\host\share with the given
// credentials and opens files by their UNC path. On other systems the files
// layer speaks SMB itself (libsmbclient) and nothing here is built.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "platform/file.h"

namespace vorlo::platform {

// One connection to a share. Files opened through it stay usable until
// release(); the owner releases it after closing them.
class ShareConnection {
 public:
  virtual ~ShareConnection() = default;
  // Opens `fsPath` (backslash-separated, relative to the share) with the
  // open-mode flags of uniFilerInput. The error is the system's text,
  // without the path.
  virtual Result<std::unique_ptr<uniFile>> open(const std::string& fsPath,
                                                int flags) = 0;
  // Ends the connection when this process made it; a connection that already
  // existed stays. Failures are ignored. Idempotent.
  virtual void release() = 0;
};

// Connects to `share` on `host` with `userName` and `password`. Where the
// machine already holds a connection to that server under other credentials,
// that connection is used. The error is the system's text (never the
// password).
Result<std::unique_ptr<ShareConnection>> connectShare(
    const std::string& host, const std::string& share,
    const std::string& userName, const std::string& password);

}  // namespace vorlo::platform
