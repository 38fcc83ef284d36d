// The installer service's HTTPS interface: JSON requests under /api/v1/ are
// turned into calls of an InstallerService, and its replies into the
// InstallerResponse and InstallerErrorResponse envelopes.
//
// One TLS server listens on each configured address, all on the same port.
// Only callers that the access policy allows are served (403 otherwise), and
// POST bodies must be sent as application/json (415 otherwise), so that a
// web page in a browser on the machine cannot post to the interface.
// Usage: construct, bind(), then serve() on one thread until another thread
// (a signal handler thread) calls stop().
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "service/connection_guard.h"
#include "service/installer_service.h"
#include "service/peer_check.h"
#include "wire/records.h"

namespace httplib {
class SSLServer;
}

namespace vorlo::service {

struct ServerSettings {
  std::filesystem::path certFile;  // PEM certificate (chain) of the server
  std::filesystem::path keyFile;   // PEM private key
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  int port = 7777;  // 0 picks a free port
  std::size_t maxBodyBytes = std::size_t{4} * 1024 * 1024;
  // Worker threads of each listening address.
  std::size_t workers = 64;
  // Request deadline, idle keep-alive time and connections per peer.
  GuardSettings guard;
  AccessPolicy access{0};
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

  InstallerService& service_;
  ServerSettings settings_;
  std::unique_ptr<ConnectionGuard> guard_;
  std::vector<std::unique_ptr<httplib::SSLServer>> servers_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};
};

// The JSON body of a POST, read into a request. Fails with a text that says
// what is wrong when the body is not a JSON object, is nested too deeply, or
// holds a field of the wrong type.
[[nodiscard]] Result<InstallerRequest> parseRequestBody(std::string_view body);

// The current time as an RFC 3339 text in UTC.
std::string rfc3339Now();

}  // namespace vorlo::service
