// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "service/https/listen_options.h"

namespace vorlo::service {

void setListenOptions(std::uintptr_t socket) {
  const BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool portTaken(int, const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints,
                    &found) != 0) {
    return false;
  }
  bool taken = false;
  const SOCKET probe =
      ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (probe != INVALID_SOCKET) {
    setListenOptions(static_cast<std::uintptr_t>(probe));
    if (::bind(probe, found->ai_addr, static_cast<int>(found->ai_addrlen)) !=
        0) {
      const int error = ::WSAGetLastError();
      taken = error == WSAEADDRINUSE || error == WSAEACCES;
    }
    ::closesocket(probe);
  }
  ::freeaddrinfo(found);
  return taken;
}

}  // namespace vorlo::service
