// Keeps slow or greedy clients from taking up the service's workers.
//
// Each connection is registered by the worker thread that serves it, when
// its TLS handshake starts, and leaves when the worker is done with it.
// A peer that the access policy does not allow is closed as it registers,
// before a byte of its handshake is read.
// While registered:
//   - the handshake, a request's headers and its body must arrive within
//     the request deadline (after a reply, the idle keep-alive time is added
//     for the next request); handling a request has no deadline;
//   - the head of a request (request line and headers) may take at most a
//     set number of bytes off the wire; a connection that sends more is
//     closed, so that no caller can grow the memory a request takes;
//   - one peer (a local user, as the caller check names it; every peer
//     whose user is not known counts as one) may hold at most a set number of
//     connections; more are closed at once.
// A connection past its deadline is shut down by a watchdog thread, which
// ends the worker's blocking read.
//
// The thread-bound calls (begin, handling, replied, end, current...) act on
// the calling worker's connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/https/caller_check.h"
#include "service/https/guarded_socket.h"

struct ssl_st;

namespace vorlo::service {

struct GuardSettings {
  std::chrono::milliseconds requestDeadline{10000};
  std::chrono::milliseconds idle{2000};  // keep-alive wait between requests
  std::size_t maxPerPeer = 16;
  // TLS record bytes that may arrive before a request's head is complete:
  // room for the largest head the front end accepts (16 KiB) and the record
  // that ends it.
  std::size_t maxHeadWireBytes = std::size_t{40} * 1024;
  // Who is on the other end of a connected socket and whether it may
  // connect at all (CallerCheck::identify); without one, no one may.
  std::function<Caller(std::uintptr_t socket)> caller =
      [](std::uintptr_t) -> Caller {
    return {"callers", "no caller may use the installer"};
  };
  // Receives a line for the first connection closed by the guard for each
  // peer and cause within a summary period; the others are counted and
  // reported in one line when the period ends, so that a flood of refused
  // connections writes a few lines a minute, not one each.
  std::function<void(const std::string&)> log = [](const std::string&) {};
  std::chrono::milliseconds summaryPeriod{60000};
};

class ConnectionGuard {
 public:
  explicit ConnectionGuard(GuardSettings settings);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Registers the TLS connection `tls` for the calling thread (once; later
  // calls for the same connection do nothing). Looks up its peer and closes
  // it at once when the peer may not use the service or holds too many
  // connections. `tls` must stay valid until end().
  void begin(ssl_st* tls);
  // True when the calling thread's connection was registered and its peer
  // is allowed.
  bool admitted() const;
  // Counts `bytes` of a TLS record arriving on the calling thread's
  // connection; closes it when its request head takes too many.
  void received(std::size_t bytes);
  // The head of the calling thread's request has been read: its body, up to
  // the body limit, may follow.
  void headRead();
  // The calling thread's request is being handled: no deadline until
  // replied().
  void handling();
  // The calling thread has written a reply. A connection marked with
  // closeAfterReply() is shut down; otherwise the next request has the
  // idle time plus the request deadline.
  void replied();
  // Refuses the rest of the calling thread's connection: nothing more that
  // arrives on it is read (also what has arrived already), and it is shut
  // down once its reply is written.
  void closeAfterReply();
  // The calling thread is done with its connection.
  void end();

  // Shuts down every connection that is not handling a request (for a
  // prompt stop).
  void closeIdle();

 private:
  struct Connection {
    GuardedSocket socket;  // a duplicate: never reused while held
    ssl_st* tls = nullptr;
    std::string peer;  // as the caller check names it
    std::string address;
    // Record bytes of the current request's head; nullopt once it is read.
    std::optional<std::size_t> headBytes = 0;
    bool admitted = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool closeAfterReply = false;
    bool closed = false;
  };
  using Connections = std::list<Connection>;

  void watch();
  void shut(Connection& connection, const std::string& why);
  // Logs the closing of a connection of `peer` for `why`, or counts it for
  // the summary. mutex_ is held.
  void noteClosed(const std::string& peer, const std::string& address,
                  const std::string& why);
  // Writes the summary of the period when it has ended (or `now` is
  // nullopt: at the end). mutex_ is held.
  void summarise(std::optional<std::chrono::steady_clock::time_point> now);
  Connection* current() const;

  GuardSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Connections connections_;
  bool stopping_ = false;
  // The summary period under way, with the causes logged in it and how many
  // closings of each were not.
  std::optional<std::chrono::steady_clock::time_point> periodStart_;
  std::map<std::string, std::size_t> closedInPeriod_;
  std::thread watchdog_;
};

}  // namespace vorlo::service
