#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "service/https/guarded_socket.h"
#include "service/https/peer_check.h"

namespace vorlo::service {
namespace {

int fdOf(std::uintptr_t socket) { return static_cast<int>(socket); }

}  // namespace

GuardedSocket GuardedSocket::of(std::uintptr_t socket) {
  const int copy = ::fcntl(fdOf(socket), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return GuardedSocket();
  return GuardedSocket(static_cast<std::uintptr_t>(copy));
}

void GuardedSocket::release(std::uintptr_t socket) { ::close(fdOf(socket)); }

void GuardedSocket::shutdownSending() const {
  ::shutdown(fdOf(socket_), SHUT_WR);
}

void GuardedSocket::shutdownBoth() const {
  ::shutdown(fdOf(socket_), SHUT_RDWR);
}

bool GuardedSocket::readable(std::chrono::milliseconds timeout) const {
  pollfd polled{fdOf(socket_), POLLIN, 0};
  return ::poll(&polled, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<std::size_t> GuardedSocket::receive(char* buffer,
                                                  std::size_t size) const {
  const ssize_t got = ::recv(fdOf(socket_), buffer, size, MSG_DONTWAIT);
  if (got > 0) return static_cast<std::size_t>(got);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return std::nullopt;
}

std::string GuardedSocket::peerAddress() const {
  return vorlo::service::peerAddress(fdOf(socket_));
}

}  // namespace vorlo::service
