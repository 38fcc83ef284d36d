// The installer service's HTTPS interface: JSON requests under /api/v1/ are
// turned into calls of an InstallerService, and its replies into the
// InstallerResponse and InstallerErrorResponse envelopes.
//
// One TLS server listens on each configured address, all on the same port.
// A connection of a caller that the access policy does not allow is closed
// before its handshake (see ConnectionGuard); every request's head is
// screened before it is routed (see RequestScreen). A refused request ends
// its connection: its reply says "Connection: close", and nothing that
// follows it on the connection is read.
// Usage: construct, bind(), then serve() on one thread until another thread
// (a signal handler thread) calls stop().
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/core/installer_service.h"
#include "service/https/connection_guard.h"
#include "service/https/guarded_tls.h"
#include "service/https/request_screen.h"
#include "wire/records.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace vorlo::service {

struct ServerSettings {
  std::filesystem::path certFile;  // PEM certificate (chain) of the server
  std::filesystem::path keyFile;   // PEM private key
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  int port = 7777;  // 0 picks a free port
  std::size_t maxBodyBytes = std::size_t{4} * 1024 * 1024;
  // Worker threads of each listening address.
  std::size_t workers = 64;
  // Who may connect, request deadline, idle keep-alive time and
  // connections per peer.
  GuardSettings guard;
  // Called once the reply to an "update" that staged a newer build of the
  // service has been written.
  std::function<void()> afterUpdateReply = [] {};
  // Receives one line per request: method, path and reply status.
  std::function<void(const std::string&)> log = [](const std::string&) {};
};

class HttpFrontEnd {
 public:
  // `service` must outlive this object.
  HttpFrontEnd(InstallerService& service, ServerSettings settings);
  ~HttpFrontEnd();
  HttpFrontEnd(const HttpFrontEnd&) = delete;
  HttpFrontEnd& operator=(const HttpFrontEnd&) = delete;

  // Loads the certificate and binds every address. An address that cannot be
  // bound is reported to the log and skipped as long as one other address is
  // bound. Fails when the certificate or key cannot be used or nothing could
  // be bound.
  [[nodiscard]] Status bind();
  // The bound port; valid after bind().
  int port() const { return port_; }
  // Serves until stop(); returns at once when stop() came first.
  void serve();
  // Ends serve(); callable from any thread, also before serve().
  void stop();

 private:
  void route(httplib::SSLServer& server);
  // A route for every action of the service, and 405 for its other methods.
  void routeActions(httplib::SSLServer& server);
  // Runs the action `name` with the request in the body of `req` (POST).
  void callAction(std::string_view name, const httplib::Request& req,
                  httplib::Response& res);
  // Why the request is not routed; nullopt when it may be.
  std::optional<Refusal> refusalOf(const httplib::Request& req) const;
  // Replies with `reply` and ends the connection after it.
  void refuse(httplib::Response& res, const Reply& reply);
  // The message of a status that httplib chose itself.
  std::string libraryRefusal(const httplib::Request& req, int status) const;
  // Writes the log line of a reply; acts on a reply that staged an update.
  void logReply(const httplib::Request& req, const httplib::Response& res);

  InstallerService& service_;
  ServerSettings settings_;
  std::unique_ptr<ConnectionGuard> guard_;
  std::unique_ptr<RequestScreen> screen_;  // made by bind()
  std::vector<std::unique_ptr<httplib::SSLServer>> servers_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};
};

// The JSON body of a POST, read into a request. Fails with a text that says
// what is wrong when the body is not a JSON object, is nested too deeply, or
// holds a field of the wrong type.
[[nodiscard]] Result<InstallerRequest> parseRequestBody(std::string_view body);

// `text` from a request as the service log shows it: every control byte
// (C0 and DEL) and every byte that is not part of well-formed UTF-8 as
// \xNN, the C1 controls and the line and paragraph separators (U+2028,
// U+2029) as \uNNNN, the backslash doubled; the rest kept. No outside text
// can so move the cursor, break a line or forge one.
std::string loggable(std::string_view text);

// The fields of the time `when` in UTC (as gmtime would give them).
std::tm utcFields(std::time_t when);

// The current time as an RFC 3339 text in UTC.
std::string rfc3339Now();

}  // namespace vorlo::service
