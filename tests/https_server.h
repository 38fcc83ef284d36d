// A small HTTPS server for tests, on the loopback address.
//
// It serves with the test certificate for localhost (tests/pki.h) unless told
// otherwise, answers each path with the handler registered for it, and
// records every request as it arrived. It runs on threads of its own from
// construction to destruction; handlers run on those threads, so what they
// share with the test must be safe to share (the recorded requests are).
//
//   HttpsServer server;                       // an ephemeral port
//   server.reply("/api/v1/info", {200, R"({"data":{}})"});
//   ... client to server.url("/api/v1/") ...
//   EXPECT_EQ(server.requests().at(0).method, "GET");
//
// Destroy the clients that talk to a server before the server itself, so
// that no kept-alive connection holds up its shutdown.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorlo::test {

// One request as the server received it.
struct ServerRequest {
  std::string method;   // "GET", "POST", ...
  std::string path;     // without the query
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;                                          // as sent
  int remotePort = 0;  // the client's port: one port, one connection

  // The value of the first header `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// What the server answers.
struct ServerReply {
  ServerReply() = default;
  ServerReply(
      int replyStatus, std::string replyBody,
      std::string replyContentType = kJson,
      std::vector<std::pair<std::string, std::string>> extraHeaders = {})
      : status(replyStatus),
        body(std::move(replyBody)),
        contentType(std::move(replyContentType)),
        headers(std::move(extraHeaders)) {}

  // JSON in a content type that the server does not compress on its own.
  static constexpr const char* kJson = "application/json; charset=utf-8";

  int status = 200;
  std::string body;
  std::string contentType = kJson;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool gzip = false;  // send the body gzip-compressed (Content-Encoding)
};

class HttpsServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;

  struct Settings {
    int port = 0;                // 0: an ephemeral port
    std::filesystem::path cert;  // empty: the test certificate for localhost
    std::filesystem::path key;
  };

  // Starts serving on 127.0.0.1. Throws std::runtime_error when the
  // certificate cannot be loaded or the port cannot be bound.
  HttpsServer();
  // The test certificate for localhost on `port` (7777 for the installer).
  explicit HttpsServer(int port);
  explicit HttpsServer(Settings settings);
  // Stops serving and waits for the server's threads.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Answers requests of any method for exactly `path` with `handler`,
  // replacing an earlier one. Paths without a handler get 404 and no body.
  void handle(const std::string& path, Handler handler);
  // Answers `path` with `reply` every time.
  void reply(const std::string& path, ServerReply reply);

  // The requests received so far, oldest first.
  std::vector<ServerRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vorlo::test
