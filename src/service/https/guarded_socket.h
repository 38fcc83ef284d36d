// The connection guard's own handle of a connection's socket, and the few
// things it does with it: shut it down, wait for what arrives and read it,
// name its other end.
//
// The handle is a duplicate of the server's socket: while the guard holds
// it, the socket is not released and its number not given to another
// connection, which a late shutdown by the watchdog would otherwise cut. On
// POSIX it is a descriptor from F_DUPFD_CLOEXEC, on Windows a socket from
// WSADuplicateSocketW for this process; a shutdown through either acts on
// the connection itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorlo::service {

class GuardedSocket {
 public:
  GuardedSocket() = default;
  // A handle of the connected socket `socket` (a descriptor or a SOCKET);
  // holds nothing when none can be made.
  static GuardedSocket of(std::uintptr_t socket);
  ~GuardedSocket();
  GuardedSocket(GuardedSocket&& other) noexcept;
  GuardedSocket& operator=(GuardedSocket&& other) noexcept;
  GuardedSocket(const GuardedSocket&) = delete;
  GuardedSocket& operator=(const GuardedSocket&) = delete;

  explicit operator bool() const { return socket_ != kNone; }
  // The handle, for the caller check.
  std::uintptr_t get() const { return socket_; }

  // Ends the sending side: the client reads the end of the stream.
  void shutdownSending() const;
  // Ends both sides: a blocking read of the connection returns.
  void shutdownBoth() const;
  // True when something (data or the client's end) can be read within
  // `timeout`.
  bool readable(std::chrono::milliseconds timeout) const;
  // Reads what has arrived into `buffer` without waiting: the bytes read,
  // 0 when nothing was there, nullopt once the client has closed its end or
  // the connection failed.
  std::optional<std::size_t> receive(char* buffer, std::size_t size) const;
  // The text of the other end's address, "address port", for logs; empty
  // when unknown.
  std::string peerAddress() const;

 private:
  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};
  explicit GuardedSocket(std::uintptr_t socket) : socket_(socket) {}
  void close();
  // Closes the handle `socket`: the one call each system does its own way.
  static void release(std::uintptr_t socket);

  std::uintptr_t socket_ = kNone;
};

}  // namespace vorlo::service
