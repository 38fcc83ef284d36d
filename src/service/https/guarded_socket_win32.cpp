// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "service/https/address_text.h"
#include "service/https/guarded_socket.h"

namespace vorlo::service {
namespace {

SOCKET socketOf(std::uintptr_t socket) { return static_cast<SOCKET>(socket); }

}  // namespace

GuardedSocket GuardedSocket::of(std::uintptr_t socket) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(socketOf(socket), ::GetCurrentProcessId(), &info) !=
      0) {
    return GuardedSocket();
  }
  const SOCKET copy =
      ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                   &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) return GuardedSocket();
  return GuardedSocket(static_cast<std::uintptr_t>(copy));
}

void GuardedSocket::release(std::uintptr_t socket) {
  ::closesocket(socketOf(socket));
}

void GuardedSocket::shutdownSending() const {
  ::shutdown(socketOf(socket_), SD_SEND);
}

void GuardedSocket::shutdownBoth() const {
  ::shutdown(socketOf(socket_), SD_BOTH);
}

bool GuardedSocket::readable(std::chrono::milliseconds timeout) const {
  WSAPOLLFD polled{socketOf(socket_), POLLRDNORM, 0};
  return ::WSAPoll(&polled, 1, static_cast<INT>(timeout.count())) > 0;
}

std::optional<std::size_t> GuardedSocket::receive(char* buffer,
                                                  std::size_t size) const {
  // Asked only once readable() said so: what has arrived, or the end.
  const int got = ::recv(socketOf(socket_), buffer, static_cast<int>(size), 0);
  if (got > 0) return static_cast<std::size_t>(got);
  if (got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return std::nullopt;
}

std::string GuardedSocket::peerAddress() const {
  sockaddr_storage peer{};
  int size = sizeof peer;
  if (::getpeername(socketOf(socket_), reinterpret_cast<sockaddr*>(&peer),
                    &size) != 0) {
    return "";
  }
  std::optional<std::string> text;
  unsigned short port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    text = addressText(
        std::span(reinterpret_cast<const unsigned char*>(&v4.sin_addr), 4));
    port = ntohs(v4.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    text = addressText(
        std::span(reinterpret_cast<const unsigned char*>(&v6.sin6_addr), 16));
    port = ntohs(v6.sin6_port);
  }
  if (!text) return "";
  return *text + " " + std::to_string(port);
}

}  // namespace vorlo::service
