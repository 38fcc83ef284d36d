#include <winsock2.h>

#include "service/https/listen_options.h"

namespace vorlo::service {

void setListenOptions(std::uintptr_t socket) {
  const BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace vorlo::service
