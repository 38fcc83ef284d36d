/*
 * Ties each worker thread to the connection it serves and shuts down those that are refused, too
 * many, too slow or too large in the head. A worker calls begin(), then reports progress through
 * received(), headRead(), handling() and replied(), and finally end(); these calls find their
 * connection through thread-local pointers. The watchdog thread walks the same list and shuts down
 * what is past its deadline. mutex_ guards the list and the state of its entries against both
 * sides.
 */
#include "service/connection_guard.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vorlo::service {
namespace {

using Clock = std::chrono::steady_clock;

// The connection of the calling worker thread, per guard.
thread_local const ConnectionGuard* currentGuard = nullptr;
// Points into the guard's std::list, whose elements keep their address while others come and go.
// It is a void pointer because Connection is private to the class.
thread_local void* currentConnection = nullptr;

}  // namespace

ConnectionGuard::ConnectionGuard(GuardSettings settings)
    : settings_(std::move(settings)) {
  // Started in the body, once the members that watch() reads have been constructed.
  watchdog_ = std::thread([this] { watch(); });
}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the change cannot fall between the watchdog's check and its
    // wait, where the notification would be missed.
    stopping_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
}

void ConnectionGuard::begin(SSL* tls) {
  if (currentGuard == this && currentConnection != nullptr) return;
  Connection connection;
  // The duplicate keeps the descriptor number from being reused while the guard holds it, yet
  // shutdown() on it acts on the socket the worker reads from. If duplicating fails, nothing is
  // registered and admitted() returns false.
  connection.socket.reset(::fcntl(SSL_get_fd(tls), F_DUPFD_CLOEXEC, 0));
  if (!connection.socket) return;
  connection.tls = tls;
  connection.uid = localPeerUid(connection.socket.get());
  connection.address = peerAddress(connection.socket.get());
  // Peers whose user is not known share one allowance: their addresses and
  // ports cost a caller nothing.
  connection.peer = connection.uid ? "uid " + std::to_string(*connection.uid)
                                   : "peers without a user id";
  connection.admitted =
      connection.uid && settings_.access.allows(*connection.uid);
  connection.deadline = Clock::now() + settings_.requestDeadline;
  std::lock_guard lock(mutex_);
  // Counted before the new connection is added, and without closed ones still in the list. With
  // maxPerPeer at 16, a peer holding 15 gets one more and a peer holding 16 is refused.
  const auto held = std::count_if(
      connections_.begin(), connections_.end(), [&](const Connection& other) {
        return !other.closed && other.peer == connection.peer;
      });
  connections_.push_back(std::move(connection));
  currentGuard = this;
  currentConnection = &connections_.back();
  Connection& added = connections_.back();
  if (!added.admitted) {
    shut(added, added.uid ? "it may not use the installer"
                          : "only local users may use the installer");
  } else if (static_cast<std::size_t>(held) >= settings_.maxPerPeer) {
    shut(added, "holds " + std::to_string(held) + " connections already");
  }
  wake_.notify_all();
}

ConnectionGuard::Connection* ConnectionGuard::current() const {
  if (currentGuard != this) return nullptr;
  // Read without the lock: the pointer belongs to this thread, and the element stays in the list
  // until this thread calls end().
  return static_cast<Connection*>(currentConnection);
}

bool ConnectionGuard::admitted() const {
  Connection* connection = current();
  if (connection == nullptr) return false;
  std::lock_guard lock(mutex_);
  return connection->admitted && !connection->closed;
}

void ConnectionGuard::received(std::size_t bytes) {
  Connection* connection = current();
  if (connection == nullptr) return;
  std::lock_guard lock(mutex_);
  if (!connection->headBytes || connection->closed) return;
  *connection->headBytes += bytes;
  // A head of exactly maxHeadWireBytes still passes; one byte more closes the connection.
  if (*connection->headBytes > settings_.maxHeadWireBytes) {
    shut(*connection, "its request head exceeds " +
                          std::to_string(settings_.maxHeadWireBytes) +
                          " bytes");
  }
}

void ConnectionGuard::headRead() {
  Connection* connection = current();
  if (connection == nullptr) return;
  std::lock_guard lock(mutex_);
  // With no counter set, received() ignores the bytes that follow, so a body does not count
  // towards the head limit.
  connection->headBytes.reset();
}

void ConnectionGuard::handling() {
  Connection* connection = current();
  if (connection == nullptr) return;
  std::lock_guard lock(mutex_);
  // The watchdog needs no waking: at the old deadline it finds none set and skips the connection.
  // closeIdle() spares it for the same reason.
  connection->deadline.reset();
}

void ConnectionGuard::replied() {
  Connection* connection = current();
  if (connection == nullptr) return;
  std::lock_guard lock(mutex_);
  if (connection->closeAfterReply) {
    if (!connection->closed) {
      connection->closed = true;
      ::shutdown(connection->socket.get(), SHUT_RDWR);
    }
    return;
  }
  // With the defaults, 2000 ms idle plus 10000 ms gives the next request 12 seconds from the
  // reply.
  connection->deadline =
      Clock::now() + settings_.idle + settings_.requestDeadline;
  connection->headBytes = 0;
  wake_.notify_all();
}

void ConnectionGuard::closeAfterReply() {
  Connection* connection = current();
  if (connection == nullptr) return;
  std::lock_guard lock(mutex_);
  connection->closeAfterReply = true;
  // Reads end here as if the client had said goodbye: what TLS has taken in
  // already is dropped, not parsed as another request. The reply can still
  // be written.
  SSL_set_shutdown(connection->tls,
                   SSL_get_shutdown(connection->tls) | SSL_RECEIVED_SHUTDOWN);
}

void ConnectionGuard::end() {
  if (currentGuard != this || currentConnection == nullptr) return;
  std::lock_guard lock(mutex_);
  const auto* ended = static_cast<Connection*>(currentConnection);
  // Compared by address, as a peer may have several entries that look alike. Removing the entry
  // also frees its place in the peer's allowance.
  connections_.remove_if(
      [ended](const Connection& connection) { return &connection == ended; });
  currentConnection = nullptr;
  currentGuard = nullptr;
}

std::optional<uid_t> ConnectionGuard::currentPeerUid() const {
  Connection* connection = current();
  if (connection == nullptr) return std::nullopt;
  std::lock_guard lock(mutex_);
  return connection->uid;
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

// Callers hold mutex_, so the log callback runs under it and must not call back into the guard's
// locking methods. The entry stays in the list, marked closed, until its worker calls end().
void ConnectionGuard::shut(Connection& connection, const std::string& why) {
  connection.closed = true;
  ::shutdown(connection.socket.get(), SHUT_RDWR);
  settings_.log("closing a connection of " + connection.peer + " (" +
                connection.address + "): " + why);
}

void ConnectionGuard::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    // Sleeps one second at most, or less when a deadline is nearer: one due in 300 ms sets the
    // wait to 300 ms.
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
