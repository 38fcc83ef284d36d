#include "service/https/connection_guard.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace vorlo::service {
namespace {

using Clock = std::chrono::steady_clock;

// Reads and drops what arrives on `socket` until the client closes its end,
// a second passes or 8 MiB have come.
void drainBriefly(const GuardedSocket& socket) {
  const auto until = Clock::now() + std::chrono::seconds(1);
  std::size_t dropped = 0;
  char buffer[16384];
  while (dropped < std::size_t{8} * 1024 * 1024) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - Clock::now())
                          .count();
    if (left <= 0 || !socket.readable(std::chrono::milliseconds(left))) return;
    const std::optional<std::size_t> got =
        socket.receive(buffer, sizeof buffer);
    if (!got) return;
    dropped += *got;
  }
}

// The connection of the calling worker thread, per guard.
thread_local const ConnectionGuard* currentGuard = nullptr;
// Points into connections_, a std::list, whose elements stay in place while others are added or
// removed.
thread_local void* currentConnection = nullptr;

}  // namespace

ConnectionGuard::ConnectionGuard(GuardSettings settings)
    : settings_(std::move(settings)) {
  watchdog_ = std::thread([this] { watch(); });
}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that watch() cannot test stopping_, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
}

void ConnectionGuard::begin(SSL* tls) {
  if (currentGuard == this && currentConnection != nullptr) return;
  const int fd = SSL_get_fd(tls);
  if (fd < 0) return;
  Connection connection;
  connection.socket = GuardedSocket::of(static_cast<std::uintptr_t>(fd));
  if (!connection.socket) return;
  connection.tls = tls;
  Caller caller = settings_.caller(connection.socket.get());
  connection.address = connection.socket.peerAddress();
  connection.peer = std::move(caller.peer);
  connection.admitted = !caller.refusal;
  connection.deadline = Clock::now() + settings_.requestDeadline;
  std::lock_guard lock(mutex_);
  const auto held = std::count_if(
      connections_.begin(), connections_.end(), [&](const Connection& other) {
        return !other.closed && other.peer == connection.peer;
      });
  connections_.push_back(std::move(connection));
  currentGuard = this;
  currentConnection = &connections_.back();
  Connection& added = connections_.back();
  if (!added.admitted) {
    shut(added, *caller.refusal);
  } else if (static_cast<std::size_t>(held) >= settings_.maxPerPeer) {
    shut(added, "holds " + std::to_string(held) + " connections already");
  }
  wake_.notify_all();
}

ConnectionGuard::Connection* ConnectionGuard::current() const {
  if (currentGuard != this) return nullptr;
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
  // headBytes is empty from headRead() until replied(), so the records of a body are not counted.
  if (!connection->headBytes || connection->closed) return;
  *connection->headBytes += bytes;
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
  connection->headBytes.reset();
}

void ConnectionGuard::handling() {
  Connection* connection = current();
  if (connection == nullptr) return;
  std::lock_guard lock(mutex_);
  // Without a deadline, watch() and closeIdle() both pass the connection over, so a long action is
  // not cut off.
  connection->deadline.reset();
}

void ConnectionGuard::replied() {
  Connection* connection = current();
  if (connection == nullptr) return;
  std::unique_lock lock(mutex_);
  if (connection->closeAfterReply) {
    if (!connection->closed) {
      connection->closed = true;
      // The reply ends with the sending side; what the client still sends
      // (the rest of a refused body) is read and dropped for a moment, so
      // that closing does not reset the connection before the client has
      // read the reply.
      connection->socket.shutdownSending();
      const GuardedSocket& socket = connection->socket;
      lock.unlock();
      drainBriefly(socket);
      socket.shutdownBoth();
    }
    return;
  }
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
  connections_.remove_if(
      [ended](const Connection& connection) { return &connection == ended; });
  currentConnection = nullptr;
  currentGuard = nullptr;
}

void ConnectionGuard::closeIdle() {
  std::lock_guard lock(mutex_);
  for (Connection& connection : connections_) {
    if (connection.deadline && !connection.closed) {
      connection.closed = true;
      connection.socket.shutdownBoth();
    }
  }
}

void ConnectionGuard::shut(Connection& connection, const std::string& why) {
  connection.closed = true;
  connection.socket.shutdownBoth();
  noteClosed(connection.peer, connection.address, why);
}

void ConnectionGuard::noteClosed(const std::string& peer,
                                 const std::string& address,
                                 const std::string& why) {
  if (!periodStart_) periodStart_ = Clock::now();
  const std::string cause = peer + ": " + why;
  const auto [counted, first] = closedInPeriod_.try_emplace(cause, 0);
  if (first) {
    settings_.log("closing a connection of " + peer + " (" + address +
                  "): " + why);
  } else {
    ++counted->second;
  }
}

void ConnectionGuard::summarise(std::optional<Clock::time_point> now) {
  if (!periodStart_ ||
      (now && *now - *periodStart_ < settings_.summaryPeriod)) {
    return;
  }
  std::size_t more = 0;
  std::string causes;
  for (const auto& [cause, count] : closedInPeriod_) {
    if (count == 0) continue;
    more += count;
    causes += (causes.empty() ? "" : "; ") + cause + " (" +
              std::to_string(count) + ")";
  }
  if (more > 0) {
    // At the end the period may be cut short.
    const std::string period =
        now ? "in the last " +
                  std::to_string(settings_.summaryPeriod.count() / 1000) + " s"
            : "before stopping";
    settings_.log("closed " + std::to_string(more) + " more connections " +
                  period + ": " + causes);
  }
  periodStart_.reset();
  closedInPeriod_.clear();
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
    summarise(now);
    if (periodStart_) {
      next = std::min(next, *periodStart_ + settings_.summaryPeriod);
    }
    wake_.wait_until(lock, next);
  }
  summarise(std::nullopt);
}

}  // namespace vorlo::service
