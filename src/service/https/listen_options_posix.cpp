#include <sys/socket.h>

#include <cerrno>

#include "service/https/listen_options.h"

namespace vorlo::service {

void setListenOptions(std::uintptr_t socket) {
  const int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes,
               sizeof yes);
}

bool portTaken(int bindErrno, const std::string&, int) {
  return bindErrno == EADDRINUSE;
}

}  // namespace vorlo::service
