// Openers of the remote target kinds, used by newUniFiler. Internal to the
// files folder.
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "files/unifile.h"

namespace vorlo {

// A file opened on a share, with the function that unmounts the share, logs
// off and closes the connection (`shareClose`).
struct sambaOpened {
  std::unique_ptr<uniFile> file;
  std::function<Status()> shareClose;
};

// Opens `input.fileName`, a share path, on its own SMB connection.
Result<sambaOpened> sambaFiler(const uniFilerInput& input);

// Downloads `input.fileName` whole with one GET and gives it as a
// bufferCloser.
Result<std::unique_ptr<uniFile>> httpFiler(const uniFilerInput& input);

}  // namespace vorlo
