#include "service/connection_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "service/peer_check.h"

namespace vorlo::service {
namespace {

using Clock = std::chrono::steady_clock;

// The connection of the calling worker thread, per guard.
thread_local const ConnectionGuard* currentGuard = nullptr;
thread_local void* currentConnection = nullptr;

}  // namespace

ConnectionGuard::ConnectionGuard(GuardSettings settings)
    : settings_(std::move(settings)) {
  watchdog_ = std::thread([this] { watch(); });
}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
}

void ConnectionGuard::begin(int fd) {
  if (currentGuard == this && currentConnection != nullptr) return;
  Connection connection;
  connection.socket.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!connection.socket) return;
  connection.uid = localPeerUid(fd);
  connection.peer = connection.uid ? "uid " + std::to_string(*connection.uid)
                                   : "address " + peerAddress(fd);
  connection.deadline = Clock::now() + settings_.requestDeadline;
  std::lock_guard lock(mutex_);
  const auto held = std::count_if(
      connections_.begin(), connections_.end(), [&](const Connection& other) {
        return !other.closed && other.peer == connection.peer;
      });
  connections_.push_back(std::move(connection));
  currentGuard = this;
  currentConnection = &connections_.back();
  if (static_cast<std::size_t>(held) >= settings_.maxPerPeer) {
    shut(connections_.back(),
         "holds " + std::to_string(held) + " connections already");
  }
  wake_.notify_all();
}

void ConnectionGuard::handling() {
  if (currentGuard != this || currentConnection == nullptr) return;
  std::lock_guard lock(mutex_);
  static_cast<Connection*>(currentConnection)->deadline.reset();
}

void ConnectionGuard::replied() {
  if (currentGuard != this || currentConnection == nullptr) return;
  std::lock_guard lock(mutex_);
  auto* connection = static_cast<Connection*>(currentConnection);
  if (connection->closeAfterReply) {
    if (!connection->closed) {
      connection->closed = true;
      ::shutdown(connection->socket.get(), SHUT_RDWR);
    }
    return;
  }
  connection->deadline =
      Clock::now() + settings_.idle + settings_.requestDeadline;
  wake_.notify_all();
}

void ConnectionGuard::closeAfterReply() {
  if (currentGuard != this || currentConnection == nullptr) return;
  std::lock_guard lock(mutex_);
  static_cast<Connection*>(currentConnection)->closeAfterReply = true;
}

void ConnectionGuard::end() {
  if (currentGuard != this || currentConnection == nullptr) return;
  std::lock_guard lock(mutex_);
  const auto* ended = static_cast<Connection*>(currentConnection);
  connections_.remove_if(
      [ended](const Connection& connection) { return &connection == ended; });
  currentConnection = nullptr;
  currentGuard = nullptr;
}

std::optional<uid_t> ConnectionGuard::currentPeerUid() const {
  if (currentGuard != this || currentConnection == nullptr) return std::nullopt;
  std::lock_guard lock(mutex_);
  return static_cast<Connection*>(currentConnection)->uid;
}

void ConnectionGuard::closeIdle() {
  std::lock_guard lock(mutex_);
  for (Connection& connection : connections_) {
    if (connection.deadline && !connection.closed) {
      connection.closed = true;
      ::shutdown(connection.socket.get(), SHUT_RDWR);
    }
  }
}

void ConnectionGuard::shut(Connection& connection, const std::string& why) {
  connection.closed = true;
  ::shutdown(connection.socket.get(), SHUT_RDWR);
  settings_.log("closing a connection of " + connection.peer + ": " + why);
}

void ConnectionGuard::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (Connection& connection : connections_) {
      if (connection.closed || !connection.deadline) continue;
      if (*connection.deadline <= now) {
        shut(connection, "no complete request within " +
                             std::to_string(settings_.requestDeadline.count()) +
                             " ms");
      } else {
        next = std::min(next, *connection.deadline);
      }
    }
    wake_.wait_until(lock, next);
  }
}

}  // namespace vorlo::service
