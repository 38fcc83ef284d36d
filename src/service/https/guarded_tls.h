// The connection guard's hooks in a TLS server: the callbacks of the
// server's TLS context that register each connection as its handshake
// starts and count the record bytes that arrive, the worker threads that
// tell the guard when a connection is done, and the TLS settings of the
// interface. Independent of what the server serves.
#pragma once

#include <cstddef>

#include "common/error.h"
#include "service/https/connection_guard.h"

struct ssl_ctx_st;

namespace httplib {
class TaskQueue;
}  // namespace httplib

namespace vorlo::service {

// Hooks `guard` into the TLS context `context`: every connection of it is
// registered with the guard as its handshake starts, on the worker thread
// that serves it, and its incoming records are counted. `guard` must
// outlive the context's connections.
void guardTls(ssl_ctx_st* context, ConnectionGuard& guard);

// The worker threads of one listening address, `workers` of them: each
// connection is served by one worker from start to end, and the guard
// learns when it is done. For httplib's new_task_queue, which owns it.
httplib::TaskQueue* guardedWorkers(std::size_t workers, ConnectionGuard& guard);

// Restricts `context` to TLS 1.2 and newer, and TLS 1.2 to key exchange
// with forward secrecy (ECDHE) and authenticated encryption (AES-GCM,
// ChaCha20-Poly1305); TLS 1.3 keeps its own suites, all of that kind.
[[nodiscard]] Status restrictTls(ssl_ctx_st* context);

}  // namespace vorlo::service
