// The open(2) flags of an open mode (platform/file.h). POSIX only: local
// files and libsmbclient take the same flags.
#pragma once

#include <fcntl.h>

#include "platform/file.h"

namespace vorlo::platform {

inline int posixOpenFlags(int flags) {
  int native = (flags & kOpenReadWrite) != 0 ? O_RDWR : O_RDONLY;
  if ((flags & kOpenCreate) != 0) native |= O_CREAT;
  if ((flags & kOpenTruncate) != 0) native |= O_TRUNC;
  if ((flags & kOpenAppend) != 0) native |= O_APPEND;
  return native;
}

}  // namespace vorlo::platform
