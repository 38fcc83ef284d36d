// Files on SMB shares, through the platform's SMB client (platform/share.h).
// Each opened file has a connection of its own, released by the file's
// Close. This layer adds the share paths, the hiding of passwords and the
// messages.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "files/unifile.h"
#include "platform/share.h"
#include "platform/shared_append.h"

namespace vorlo {

// A mounted share and the function that releases it: unmount, log off and
// close the connection, ignoring their errors (`shareClose`, which always
// reports success). The share stays usable until shareClose runs.
struct sambaConnection {
  std::shared_ptr<platform::ShareConnection> share;
  std::function<Status()> shareClose;
};

// Connects to `host` on port 445, logs in by NTLM with `userName` and
// `password` and mounts `share`, on a connection of its own. Files opened
// for appending on it follow `policy` (platform/shared_append.h). Fails with
// "Samba server connection, error: ..."; a failure leaves nothing open.
[[nodiscard]] Result<sambaConnection> sambaConnect(
    const std::string& host, const std::string& share,
    const std::string& userName, const std::string& password,
    const platform::SharedAppendPolicy& policy = {});

// A file opened on a share, with the `shareClose` of its connection.
struct sambaOpened {
  std::unique_ptr<uniFile> file;
  std::function<Status()> shareClose;
};

// Opens `input.fileName`, a share path, on its own SMB connection with the
// open mode of `input` and permission 0644. Errors: those of sambaData and
// sambaConnect, and "opening a file on Samba share, error: ..." when the file
// cannot be opened (the connection is released first). A file opened for
// appending is a shared append under `policy`: every till of a fleet may
// log to it at once.
[[nodiscard]] Result<sambaOpened> sambaFiler(
    const uniFilerInput& input,
    const platform::SharedAppendPolicy& policy = {});

}  // namespace vorlo
