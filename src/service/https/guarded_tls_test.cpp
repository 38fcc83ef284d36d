// A TLS server of cpp-httplib and OpenSSL with the connection guard hooked
// in and the interface's TLS settings, as the front end makes it, over
// loopback: a caller the check lets in is served, one it refuses gets no
// reply, and a client that offers only what the settings leave out gets no
// handshake. Runs on Linux and, under Wine, on Windows.
#include "service/https/guarded_tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "service/https/caller_check.h"
#include "service/https/listen_options.h"
#include "test_certificate.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A self-signed certificate for localhost and its key, as PEM files in a
// folder of their own that goes with it.
class CertificateFiles {
 public:
  CertificateFiles() {
    EXPECT_TRUE(test::TestCertificate().write(dir_.path() / "cert.pem",
                                              dir_.path() / "key.pem"))
        << platform::pathToUtf8(dir_.path());
  }
  std::string certFile() const {
    return platform::pathToUtf8(dir_.path() / "cert.pem");
  }
  std::string keyFile() const {
    return platform::pathToUtf8(dir_.path() / "key.pem");
  }

 private:
  test::ScopedTempDir dir_;
};

// The caller check that lets the test's own process in: where there is a
// group of every local caller (Windows' Everyone: under Wine the owner of a
// connection is not always known), that group; else none, since the
// service's own user may always call.
std::function<Caller(std::uintptr_t)> checkLettingTheTestIn() {
  auto check = CallerCheck::forGroup("Everyone");
  if (!check) check = CallerCheck::forGroup("");
  EXPECT_TRUE(check) << check.error().message();
  return [check = std::move(*check)](std::uintptr_t socket) {
    return check.identify(socket);
  };
}

// The TLS server with `caller` as the guard's check, serving GET /hello
// ("admitted" when the guard admitted the connection) on a free loopback
// port until it goes.
class GuardedServer {
 public:
  explicit GuardedServer(std::function<Caller(std::uintptr_t)> caller)
      : server_(files_.certFile().c_str(), files_.keyFile().c_str()) {
    GuardSettings settings;
    settings.caller = std::move(caller);
    settings.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      added_.notify_all();
    };
    guard_ = std::make_unique<ConnectionGuard>(std::move(settings));
    EXPECT_TRUE(server_.is_valid());
    EXPECT_TRUE(restrictTls(server_.ssl_context()));
    guardTls(server_.ssl_context(), *guard_);
    server_.new_task_queue = [this] { return guardedWorkers(2, *guard_); };
    server_.set_socket_options([](socket_t socket) {
      setListenOptions(static_cast<std::uintptr_t>(socket));
    });
    server_.Get("/hello",
                [this](const httplib::Request&, httplib::Response& res) {
                  res.set_content(guard_->admitted() ? "admitted" : "refused",
                                  "text/plain");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    // Bound and listening: clients queue until the accept loop runs.
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~GuardedServer() {
    // A stop before the accept loop has begun would be missed.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    serving_.join();
  }
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // GET /hello by a client whose TLS context `limit` restricts; the body,
  // or nullopt when no reply came.
  std::optional<std::string> hello(const std::function<void(SSL_CTX*)>& limit =
                                       [](SSL_CTX*) {}) {
    httplib::SSLClient client("127.0.0.1", port_);
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    limit(client.ssl_context());
    const auto result = client.Get("/hello");
    if (!result) return std::nullopt;
    return result->body;
  }
  // The lines logged, once there are `atLeast` (the guard logs a refusal
  // after it has shut the connection down).
  std::vector<std::string> logged(std::size_t atLeast = 0) {
    std::unique_lock lock(mutex_);
    added_.wait_for(lock, std::chrono::seconds(10),
                    [&] { return lines_.size() >= atLeast; });
    return lines_;
  }

 private:
  CertificateFiles files_;
  std::unique_ptr<ConnectionGuard> guard_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

TEST(GuardedTlsTest, ServesTheCallersTheCheckLetsIn) {
  GuardedServer server(checkLettingTheTestIn());
  EXPECT_EQ(server.hello(), "admitted");
  EXPECT_EQ(server.hello(), "admitted");
  EXPECT_TRUE(server.logged().empty());
}

TEST(GuardedTlsTest, ACallerTheCheckRefusesGetsNoReply) {
  GuardedServer server([](std::uintptr_t) -> Caller {
    return {"refused peer", "it may not use the installer"};
  });
  EXPECT_EQ(server.hello(), std::nullopt);
  EXPECT_THAT(server.logged(1),
              ElementsAre(HasSubstr("closing a connection of refused peer "
                                    "(127.0.0.1 ")));
}

TEST(GuardedTlsTest, AClientOfferingWhatTheSettingsLeaveOutIsRefused) {
  GuardedServer server(checkLettingTheTestIn());
  const std::vector<std::pair<const char*, std::function<void(SSL_CTX*)>>>
      clients = {
          {"TLS 1.1 at most",
           [](SSL_CTX* context) {
             SSL_CTX_set_security_level(context, 0);
             SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
           }},
          {"TLS 1.2 with CBC suites only",
           [](SSL_CTX* context) {
             SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
             SSL_CTX_set_cipher_list(context,
                                     "ECDHE-ECDSA-AES128-SHA:"
                                     "ECDHE-ECDSA-AES256-SHA384");
           }},
      };
  for (const auto& [name, limit] : clients) {
    SCOPED_TRACE(name);
    EXPECT_EQ(server.hello(limit), std::nullopt);
  }
  // TLS 1.2 with the suites the settings keep is served.
  EXPECT_EQ(server.hello([](SSL_CTX* context) {
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  }),
            "admitted");
}

}  // namespace
}  // namespace vorlo::service
