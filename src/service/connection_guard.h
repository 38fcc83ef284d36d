// Keeps slow or greedy clients from taking up the service's workers.
//
// Each connection is registered by the worker thread that serves it, when
// its TLS handshake starts, and leaves when the worker is done with it.
// While registered:
//   - the handshake, a request's headers and its body must arrive within
//     the request deadline (after a reply, the idle keep-alive time is added
//     for the next request); handling a request has no deadline;
//   - one peer (a local user, or an address when the user is not known) may
//     hold at most a set number of connections; more are closed at once.
// A connection past its deadline is shut down by a watchdog thread, which
// ends the worker's blocking read.
//
// The thread-bound calls (begin, handling, replied, end, current...) act on
// the calling worker's connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace vorlo::service {

struct GuardSettings {
  std::chrono::milliseconds requestDeadline{10000};
  std::chrono::milliseconds idle{2000};  // keep-alive wait between requests
  std::size_t maxPerPeer = 16;
  // Receives a line for every connection closed by the guard.
  std::function<void(const std::string&)> log = [](const std::string&) {};
};

class ConnectionGuard {
 public:
  explicit ConnectionGuard(GuardSettings settings);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Registers the connection on socket `fd` for the calling thread (once;
  // later calls for the same connection do nothing). Looks up its peer and
  // closes it at once when the peer holds too many connections.
  void begin(int fd);
  // The calling thread's request is being handled: no deadline until
  // replied().
  void handling();
  // The calling thread has written a reply. A connection marked with
  // closeAfterReply() is shut down; otherwise the next request has the
  // idle time plus the request deadline.
  void replied();
  // Shuts the calling thread's connection down once its reply is written,
  // so that no unread rest of the request is taken for another request.
  void closeAfterReply();
  // The calling thread is done with its connection.
  void end();
  // The local user on the other end of the calling thread's connection.
  std::optional<uid_t> currentPeerUid() const;

  // Shuts down every connection that is not handling a request (for a
  // prompt stop).
  void closeIdle();

 private:
  struct Connection {
    platform::UniqueFd socket;  // a duplicate: never reused while held
    std::optional<uid_t> uid;
    std::string peer;  // "uid N" or "address A P"
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool closeAfterReply = false;
    bool closed = false;
  };
  using Connections = std::list<Connection>;

  void watch();
  void shut(Connection& connection, const std::string& why);

  GuardSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Connections connections_;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace vorlo::service
