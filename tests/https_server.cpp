#include "https_server.h"

#include <httplib.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "pki.h"

namespace vorlo::test {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// `text` as a gzip stream.
std::string gzipped(const std::string& text) {
  z_stream stream{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib cannot compress");
  }
  // deflateBound gives the largest size the result can have, so a single deflate call with
  // Z_FINISH is enough and no output loop is needed.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));  // NOLINT
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked only after deflateEnd, so that the stream's memory is released even when this throws.
  if (result != Z_STREAM_END) throw std::runtime_error("zlib cannot compress");
  return out;
}

}  // namespace

// Returns the first match. An absent header and one with an empty value both give an empty string;
// hasHeader tells them apart.
std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

bool ServerRequest::hasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return true;
  }
  return false;
}

struct HttpsServer::Impl {
  Impl(const std::filesystem::path& cert, const std::filesystem::path& key)
      : server(cert.c_str(), key.c_str()) {}

  // Records `request` and answers it from the handler of its path.
  void serve(const httplib::Request& in, httplib::Response& out) {
    ServerRequest request;
    request.method = in.method;
    request.path = in.path;
    request.version = in.version;
    for (const auto& [key, value] : in.headers) {
      // Headers that cpp-httplib adds for its own bookkeeping.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      request.headers.emplace_back(key, value);
    }
    request.body = in.body;
    request.remotePort = in.remote_port;

    Handler handler;
    {
      // The handler is copied under the lock and called after it is released. It may thus call
      // handle() or requests() itself without deadlock, and a slow one does not hold up other
      // requests. Recording comes first, so a request answered with 404 is listed too.
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (auto it = handlers.find(request.path); it != handlers.end()) {
        handler = it->second;
      }
    }
    if (!handler) {
      out.status = 404;
      return;
    }
    const ServerReply reply = handler(request);
    out.status = reply.status;
    for (const auto& [key, value] : reply.headers) out.set_header(key, value);
    if (reply.gzip) {
      out.set_header("Content-Encoding", "gzip");
      out.set_content(gzipped(reply.body), reply.contentType.c_str());
    } else if (!reply.body.empty()) {
      out.set_content(reply.body, reply.contentType.c_str());
    }
  }

  httplib::SSLServer server;
  mutable std::mutex mutex;
  std::map<std::string, Handler> handlers;
  std::vector<ServerRequest> requests;
};

HttpsServer::HttpsServer() : HttpsServer(Settings{}) {}

HttpsServer::HttpsServer(int port)
    : HttpsServer([port] {
        Settings settings;
        settings.port = port;
        return settings;
      }()) {}

HttpsServer::HttpsServer(Settings settings) {
  // Certificate and key are replaced as a pair: a key given without a certificate is overwritten.
  if (settings.cert.empty()) {
    settings.cert = testPki().serverCert;
    settings.key = testPki().serverKey;
  }
  impl_ = std::make_unique<Impl>(settings.cert, settings.key);
  httplib::SSLServer& server = impl_->server;
  if (!server.is_valid()) {
    throw std::runtime_error("test HTTPS server: certificate not loaded: " +
                             settings.cert.string());
  }
  // A short keep-alive wait lets the server stop soon after its last client.
  server.set_keep_alive_timeout(1);
  // Headers and body go out in separate writes; without this each reply
  // would wait for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // SO_REUSEADDR rather than httplib's default SO_REUSEPORT: the connections
  // this server leaves in TIME_WAIT then do not keep the installer service
  // (which binds with SO_REUSEADDR alone) off the same port for a minute.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const auto serve = [this](const httplib::Request& in,
                            httplib::Response& out) { impl_->serve(in, out); };
  // One pattern takes all paths, so the choice of reply is left to the exact lookup in the handler
  // map, which can change while the server runs.
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Delete(".*", serve);
  server.Patch(".*", serve);

  if (settings.port == 0) {
    port_ = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", settings.port)) {
    port_ = settings.port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    throw std::runtime_error("test HTTPS server: cannot bind port " +
                             std::to_string(settings.port));
  }
  // The port is bound before the thread starts, so port_ is already final and a bind failure is
  // thrown to the constructor's caller.
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // stop() only acts on a running server; wait until it runs.
  while (!server.is_running()) std::this_thread::yield();
}

HttpsServer::~HttpsServer() {
  impl_->server.stop();
  // listen_after_bind returns once the server is stopped; the join must come before impl_ is
  // destroyed, because the thread still uses the server in it.
  thread_.join();
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier handler of the same path; a request that has already copied the old one
  // still finishes with it.
  impl_->handlers[path] = std::move(handler);
}

void HttpsServer::reply(const std::string& path, ServerReply reply) {
  handle(path,
         [reply = std::move(reply)](const ServerRequest&) { return reply; });
}

std::vector<ServerRequest> HttpsServer::requests() const {
  // The caller gets a copy taken under the lock, which later requests do not change.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace vorlo::test
