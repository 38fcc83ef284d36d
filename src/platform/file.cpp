/*
 * Holds the one end-of-data value, built on first call, that callers recognise with sameAs.
 */
#include "platform/file.h"

namespace vorlo {

const Error& endOfFile() {
  static const Error kEndOfFile("EOF");
  return kEndOfFile;
}

}  // namespace vorlo
