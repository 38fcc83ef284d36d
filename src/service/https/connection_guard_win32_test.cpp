// The connection guard on Windows: it admits or refuses a loopback TLS
// connection as the caller check answers, counts the connections of one
// caller, and shuts a connection down through its own socket, which ends
// the client's read. Runs under Wine in CI, where the owner of a connection
// cannot be found and only the group Everyone lets a caller in.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/https/caller_check.h"
#include "service/https/connection_guard.h"
#include "test_certificate.h"

namespace vorlo::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Winsock {
  Winsock() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
};

struct SocketCloser {
  void operator()(SOCKET* s) const {
    ::closesocket(*s);
    delete s;
  }
};
using Socket = std::unique_ptr<SOCKET, SocketCloser>;
Socket own(SOCKET s) { return Socket(new SOCKET(s)); }

// A listening loopback socket and the clients that connect to it.
class Listener {
 public:
  Listener() : socket_(own(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address_;
    ::bind(*socket_, reinterpret_cast<sockaddr*>(&address_), size);
    ::listen(*socket_, 8);
    ::getsockname(*socket_, reinterpret_cast<sockaddr*>(&address_), &size);
  }
  Socket connect() const {
    Socket client = own(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ::connect(*client, reinterpret_cast<const sockaddr*>(&address_),
              sizeof address_);
    return client;
  }
  Socket accept() const { return own(::accept(*socket_, nullptr, nullptr)); }

 private:
  Socket socket_;
  sockaddr_in address_{};
};

// A TLS server context with a self-signed key and certificate made here.
class ServerContext {
 public:
  ServerContext() : context_(SSL_CTX_new(TLS_server_method())) {
    const test::TestCertificate made;
    SSL_CTX_use_certificate(context_, made.certificate());
    SSL_CTX_use_PrivateKey(context_, made.key());
  }
  ~ServerContext() { SSL_CTX_free(context_); }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  SSL_CTX* get() const { return context_; }

 private:
  SSL_CTX* context_;
};

// The guard under test and the lines it logs.
struct Guarded {
  explicit Guarded(GuardSettings settings) {
    settings.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      added.notify_all();
    };
    guard = std::make_unique<ConnectionGuard>(std::move(settings));
  }
  // The lines logged, once there are `atLeast` (the watchdog logs after it
  // has shut a connection down).
  std::vector<std::string> logged(std::size_t atLeast = 0) {
    std::unique_lock lock(mutex);
    added.wait_for(lock, std::chrono::seconds(10),
                   [&] { return lines.size() >= atLeast; });
    return lines;
  }
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::string> lines;
  std::unique_ptr<ConnectionGuard> guard;
};

// The caller check for the group `group`, as the service uses it.
std::function<Caller(std::uintptr_t)> realCheck(const std::string& group) {
  auto check = CallerCheck::forGroup(group);
  EXPECT_TRUE(check) << check.error().message();
  return [check = std::move(*check)](std::uintptr_t socket) {
    return check.identify(socket);
  };
}

// Waits for the end of what the server sends on `client`: true when the
// stream ended (the guard shut the connection down) rather than gave bytes.
bool readsTheEnd(SOCKET client) {
  char byte = 0;
  return ::recv(client, &byte, 1, 0) <= 0;
}

const ServerContext& serverContext() {
  static const ServerContext context;
  return context;
}

// The guard of the TLS server's context, as the front end keeps it.
ConnectionGuard* contextGuard = nullptr;

// Registers the connection as its handshake starts, as the front end does.
void onTlsEvent(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && contextGuard != nullptr) {
    contextGuard->begin(const_cast<SSL*>(ssl));
  }
}

// One TLS connection through the guard: the server's side on a thread of
// its own, which says "admitted" when its handshake succeeds and the guard
// admits it. Returns whether the client's handshake succeeded and what it
// read.
std::pair<bool, std::string> handshake(ConnectionGuard& guard) {
  Listener listener;
  Socket client = listener.connect();
  Socket server = listener.accept();
  contextGuard = &guard;
  SSL_CTX_set_info_callback(serverContext().get(), onTlsEvent);
  std::thread serving([&server, &guard] {
    SSL* tls = SSL_new(serverContext().get());
    SSL_set_fd(tls, static_cast<int>(*server));
    if (SSL_accept(tls) == 1 && guard.admitted()) {
      SSL_write(tls, "admitted", 8);
      SSL_shutdown(tls);
    }
    guard.end();
    SSL_free(tls);
    ::shutdown(*server, SD_BOTH);
  });
  SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
  SSL* tls = SSL_new(clientContext);
  SSL_set_fd(tls, static_cast<int>(*client));
  const bool connected = SSL_connect(tls) == 1;
  std::string read;
  char buffer[64];
  for (int got = 0;
       connected && (got = SSL_read(tls, buffer, sizeof buffer)) > 0;) {
    read.append(buffer, static_cast<std::size_t>(got));
  }
  SSL_free(tls);
  SSL_CTX_free(clientContext);
  serving.join();
  contextGuard = nullptr;
  return {connected, read};
}

TEST(ConnectionGuardWin32Test, AdmitsOrRefusesAsTheCallerCheckAnswers) {
  Winsock winsock;
  {
    // Everyone: any local caller, its owner known or not.
    Guarded guarded(GuardSettings{.caller = realCheck("Everyone")});
    EXPECT_EQ(handshake(*guarded.guard),
              std::make_pair(true, std::string("admitted")));
    EXPECT_THAT(guarded.logged(), IsEmpty());
  }
  {
    // A caller the check refuses is closed before its handshake.
    Guarded guarded(GuardSettings{.caller = [](std::uintptr_t) -> Caller {
      return {"user S-1-5-21-1", "it may not use the installer"};
    }});
    EXPECT_EQ(handshake(*guarded.guard), std::make_pair(false, std::string()));
    const auto lines = guarded.logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("closing a connection of user S-1-5-21-1 "
                                    "(127.0.0.1 "));
    EXPECT_THAT(lines[0], HasSubstr("): it may not use the installer"));
  }
}

TEST(ConnectionGuardWin32Test, WithoutAGroupTheGuardFollowsTheCheck) {
  Winsock winsock;
  // Whether the caller is found and may call depends on the system: Wine
  // names the owner of a loopback connection only once data has passed on
  // it, and its user then holds Administrators; Windows names it at once.
  // What the guard does must follow what the check answered.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::vector<Caller> answers;
    const auto real = realCheck("");
    Guarded guarded(GuardSettings{.caller = [&, real](std::uintptr_t socket) {
      Caller caller = real(socket);
      std::lock_guard lock(mutex);
      answers.push_back(caller);
      return caller;
    }});
    const auto [connected, read] = handshake(*guarded.guard);
    ASSERT_EQ(answers.size(), 1u);
    const Caller& caller = answers.front();
    EXPECT_EQ(connected, !caller.refusal);
    EXPECT_EQ(read, caller.refusal ? "" : "admitted");
    if (caller.refusal) {
      EXPECT_THAT(guarded.logged(),
                  ElementsAre(HasSubstr("closing a connection of " +
                                        caller.peer + " (127.0.0.1 ")));
      EXPECT_EQ(caller.peer, "peers without a known owner");
    } else {
      EXPECT_THAT(guarded.logged(), IsEmpty());
      EXPECT_THAT(caller.peer, ::testing::StartsWith("user S-1-"));
    }
  }
}

// A server thread that registers one accepted connection, says whether it
// was admitted, and keeps it until told to end.
class Holder {
 public:
  Holder(ConnectionGuard& guard, SOCKET server)
      : thread_([this, &guard, server] {
          SSL* tls = SSL_new(serverContext().get());
          SSL_set_fd(tls, static_cast<int>(server));
          guard.begin(tls);
          admitted_.set_value(guard.admitted());
          done_.get_future().wait();
          guard.end();
          SSL_free(tls);
        }) {}
  ~Holder() {
    done_.set_value();
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool admitted() { return admittedFuture_.get(); }

 private:
  std::promise<bool> admitted_;
  std::future<bool> admittedFuture_ = admitted_.get_future();
  std::promise<void> done_;
  std::thread thread_;
};

TEST(ConnectionGuardWin32Test, OneCallerHoldsAtMostTheSetNumber) {
  Winsock winsock;
  Guarded guarded(
      GuardSettings{.maxPerPeer = 2, .caller = [](std::uintptr_t) -> Caller {
                      return {"user S-1-5-21-2", std::nullopt};
                    }});
  Listener listener;
  std::vector<Socket> clients;
  std::vector<Socket> servers;
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(listener.connect());
    servers.push_back(listener.accept());
    holders.push_back(std::make_unique<Holder>(*guarded.guard, *servers[i]));
    EXPECT_EQ(holders[i]->admitted(), i < 2) << i;
  }
  // The third is shut down: its client reads the end at once.
  EXPECT_TRUE(readsTheEnd(*clients[2]));
  EXPECT_THAT(guarded.logged(),
              ElementsAre(HasSubstr("user S-1-5-21-2 (127.0.0.1 ")));
  EXPECT_THAT(guarded.logged()[0], HasSubstr("holds 2 connections already"));
}

TEST(ConnectionGuardWin32Test, ShutsAConnectionPastItsDeadlineOrWhenIdle) {
  Winsock winsock;
  const auto anyone = [](std::uintptr_t) -> Caller {
    return {"peers without a known owner", std::nullopt};
  };
  {
    Guarded guarded(GuardSettings{
        .requestDeadline = std::chrono::milliseconds(50), .caller = anyone});
    Listener listener;
    Socket client = listener.connect();
    Socket server = listener.accept();
    Holder holder(*guarded.guard, *server);
    ASSERT_TRUE(holder.admitted());
    // The client's read ends when the watchdog shuts the connection.
    EXPECT_TRUE(readsTheEnd(*client));
    EXPECT_THAT(guarded.logged(1),
                ElementsAre(HasSubstr("no complete request within 50 ms")));
  }
  {
    Guarded guarded(GuardSettings{.caller = anyone});
    Listener listener;
    Socket client = listener.connect();
    Socket server = listener.accept();
    Holder holder(*guarded.guard, *server);
    ASSERT_TRUE(holder.admitted());
    guarded.guard->closeIdle();
    EXPECT_TRUE(readsTheEnd(*client));
  }
}

TEST(ConnectionGuardWin32Test, AReplyAfterARefusalEndsTheConnection) {
  Winsock winsock;
  Guarded guarded(GuardSettings{.caller = [](std::uintptr_t) -> Caller {
    return {"peers without a known owner", std::nullopt};
  }});
  Listener listener;
  Socket client = listener.connect();
  Socket server = listener.accept();
  std::promise<void> sent;
  std::thread serving([&] {
    SSL* tls = SSL_new(serverContext().get());
    SSL_set_fd(tls, static_cast<int>(*server));
    guarded.guard->begin(tls);
    guarded.guard->closeAfterReply();
    ::send(*server, "reply", 5, 0);
    // What the client sends meanwhile is read and dropped until it ends its
    // side.
    sent.get_future().wait();
    guarded.guard->replied();
    guarded.guard->end();
    SSL_free(tls);
  });
  char reply[5];
  ASSERT_EQ(::recv(*client, reply, sizeof reply, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(reply, 5), "reply");
  sent.set_value();
  const std::string rest(100000, 'x');
  ::send(*client, rest.data(), static_cast<int>(rest.size()), 0);
  ::shutdown(*client, SD_SEND);
  EXPECT_TRUE(readsTheEnd(*client));
  serving.join();
}

}  // namespace
}  // namespace vorlo::service
