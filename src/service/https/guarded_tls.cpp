#include "service/https/guarded_tls.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <functional>

namespace vorlo::service {
namespace {

// The worker threads of one listening address: each connection is served by
// one worker from start to end, and the guard learns when it is done.
class GuardedWorkers : public httplib::TaskQueue {
 public:
  GuardedWorkers(std::size_t workers, ConnectionGuard& guard)
      : pool_(workers), guard_(guard) {}
  void enqueue(std::function<void()> task) override {
    pool_.enqueue([this, task = std::move(task)] {
      task();
      guard_.end();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  ConnectionGuard& guard_;
};

// The index of the SSL_CTX slot that holds the connection guard.
int guardSlot() {
  static const int slot =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

ConnectionGuard* guardOf(const SSL* ssl) {
  return static_cast<ConnectionGuard*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), guardSlot()));
}

// Registers a connection with the guard as its handshake starts, before a
// byte of it is read, on the worker thread that serves it.
void onTlsEvent(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  // OpenSSL hands the connection out const here only; it is the worker's
  // own, and the guard changes no more than its shutdown state.
  if (auto* guard = guardOf(ssl)) guard->begin(const_cast<SSL*>(ssl));
}

// Counts every TLS record that arrives, by the length in its header.
void onTlsMessage(int writing, int, int contentType, const void* bytes,
                  std::size_t size, SSL* ssl, void*) {
  if (writing != 0 || contentType != SSL3_RT_HEADER ||
      size < SSL3_RT_HEADER_LENGTH) {
    return;
  }
  const auto* header = static_cast<const unsigned char*>(bytes);
  const std::size_t length =
      (static_cast<std::size_t>(header[3]) << 8) | header[4];
  if (auto* guard = guardOf(ssl)) {
    guard->received(SSL3_RT_HEADER_LENGTH + length);
  }
}

}  // namespace

void guardTls(SSL_CTX* context, ConnectionGuard& guard) {
  SSL_CTX_set_ex_data(context, guardSlot(), &guard);
  SSL_CTX_set_info_callback(context, onTlsEvent);
  SSL_CTX_set_msg_callback(context, onTlsMessage);
}

httplib::TaskQueue* guardedWorkers(std::size_t workers,
                                   ConnectionGuard& guard) {
  return new GuardedWorkers(workers, guard);
}

Status restrictTls(SSL_CTX* context) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context,
                              "ECDHE+AESGCM:ECDHE+CHACHA20:!PSK:!aNULL") != 1) {
    return fail("the TLS settings cannot be applied");
  }
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

}  // namespace vorlo::service
