// The ownership of the guard's handle, the same on every system: moved, it
// leaves nothing behind; it is closed once, by its last owner.
#include "service/https/guarded_socket.h"

#include <utility>

namespace vorlo::service {

GuardedSocket::~GuardedSocket() { close(); }

GuardedSocket::GuardedSocket(GuardedSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, kNone)) {}

GuardedSocket& GuardedSocket::operator=(GuardedSocket&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNone);
  }
  return *this;
}

void GuardedSocket::close() {
  if (socket_ != kNone) release(socket_);
  socket_ = kNone;
}

}  // namespace vorlo::service
