#include "service/https/http_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/format.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "platform/platform.h"
#include "service/https/listen_options.h"
#include "service/store/json_checks.h"

namespace vorlo::service {
namespace {

constexpr const char* kJson = "application/json";

std::string reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

// The envelope depends on status 200 alone; with another status, reply.data is not sent.
void sendReply(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (reply.status == 200) {
    InstallerResponse response;
    response.StatusCode = 200;
    response.DateTime = rfc3339Now();
    response.Status = reasonPhrase(200);
    response.Message = reply.message;
    response.InstallerData = reply.data;
    res.set_content(writeResponseJson(response), kJson);
  } else {
    InstallerErrorResponse response;
    response.StatusCode = reply.status;
    response.Status = reasonPhrase(reply.status);
    response.DateTime = rfc3339Now();
    response.Message = reply.message;
    res.set_content(writeErrorResponseJson(response), kJson);
  }
}

// The time a request is taken up, kept for its log line; a request is
// handled from start to end on one thread. A request refused before it was
// screened has none.
thread_local std::optional<std::chrono::steady_clock::time_point> arrival;

}  // namespace

std::tm utcFields(std::time_t when) {
  using namespace std::chrono;
  const sys_seconds instant{seconds(when)};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.tm_hour = static_cast<int>(time.hours().count());
  fields.tm_min = static_cast<int>(time.minutes().count());
  fields.tm_sec = static_cast<int>(time.seconds().count());
  fields.tm_wday = static_cast<int>(weekday(day).c_encoding());
  fields.tm_yday =
      static_cast<int>((day - sys_days(date.year() / January / 1)).count());
  return fields;
}

std::string rfc3339Now() {
  return formatTimestamp(utcFields(std::time(nullptr)), 0);
}

std::string loggable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const auto sequence = decodeUtf8(text);
    const char32_t point = sequence ? sequence->codePoint : 0;
    if (!sequence || point < 0x20 || point == 0x7f) {
      shown += "\\x";
      appendHex(shown, static_cast<unsigned char>(text.front()), 2);
      // Just the one byte is consumed, so that decoding can pick up again at the very next one.
      text.remove_prefix(1);
      continue;
    }
    // The C1 controls and the Unicode line and paragraph separators are valid UTF-8, but a viewer
    // may act on them or break the line there.
    if ((point >= 0x80 && point <= 0x9f) || point == 0x2028 ||
        point == 0x2029) {
      shown += "\\u";
      appendHex(shown, static_cast<std::uint32_t>(point), 4);
    } else if (point == '\\') {
      shown += "\\\\";
    } else {
      shown.append(text.substr(0, sequence->length));
    }
    text.remove_prefix(sequence->length);
  }
  return shown;
}

Result<InstallerRequest> parseRequestBody(std::string_view body) {
  // Checked on the raw text, before the parser builds a tree as deep as the input.
  if (nestedDeeperThan(body)) {
    return fail("the request body is nested too deeply");
  }
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return fail("the request body is not valid JSON");
  if (!json.is_object()) {
    return fail("the request body is not a JSON object");
  }
  InstallerRequest request;
  // A missing or null field leaves the request's default in place; a value of another type, such
  // as 5, is an error.
  const auto text = [&json](const char* key, std::string& field) -> Status {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return {};
    if (!found->is_string()) {
      return fail(errorf("the field %s is not a string", {key}));
    }
    field = found->get<std::string>();
    return {};
  };
  // The three fields are read in this order before a failure is returned, so when both entity and
  // version have a wrong type, the message names entity.
  for (auto checked :
       {text("entity", request.Entity), text("version", request.Version),
        text("config", request.Config)}) {
    if (!checked) return fail(checked.error());
  }
  if (const auto restart = json.find("restartService");
      restart != json.end() && !restart->is_null()) {
    if (!restart->is_boolean()) {
      return fail("the field restartService is not a boolean");
    }
    request.RestartService = restart->get<bool>();
  }
  return request;
}

HttpFrontEnd::HttpFrontEnd(InstallerService& service, ServerSettings settings)
    : service_(service), settings_(std::move(settings)) {
  // The guard gets a copy that logs through the server's own log; one set in settings_.guard is
  // not used.
  GuardSettings guard = settings_.guard;
  guard.log = settings_.log;
  guard_ = std::make_unique<ConnectionGuard>(std::move(guard));
}

HttpFrontEnd::~HttpFrontEnd() = default;

void HttpFrontEnd::route(httplib::SSLServer& server) {
  routeActions(server);
  server.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        arrival = std::chrono::steady_clock::now();
        guard_->headRead();
        if (auto refusal = refusalOf(req)) {
          refuse(res, Reply{refusal->status, std::move(refusal->message), {}});
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // Statuses that httplib sets itself (no route, body too large, a request
  // it cannot read) are refusals too, and get the error envelope.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        refuse(res, Reply{res.status, libraryRefusal(req, res.status), {}});
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) {
        logReply(req, res);
      });
  server.new_task_queue = [this] {
    return guardedWorkers(settings_.workers, *guard_);
  };
  guardTls(server.ssl_context(), *guard_);
  server.set_payload_max_length(settings_.maxBodyBytes);
  server.set_keep_alive_max_count(1000);
  server.set_tcp_nodelay(true);
  // Long enough for a client that pauses a second between requests; a
  // shutdown waits at most this long for idle connections.
  server.set_keep_alive_timeout(std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::seconds>(settings_.guard.idle)
             .count()));
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
}

// Registers each action under its own method, and under the others of GET, POST, PUT and DELETE
// with a handler that answers 405, so that a wrong method is not reported as an unknown path
// (404).
void HttpFrontEnd::routeActions(httplib::SSLServer& server) {
  for (const InstallerService::Action& action : InstallerService::actions()) {
    const std::string path = "/api/v1/" + std::string(action.name);
    const auto call = [this, name = action.name](const httplib::Request& req,
                                                 httplib::Response& res) {
      // The request has been read by now, so the client is no longer waited for; the deadline
      // stays lifted until logReply() calls replied().
      guard_->handling();
      callAction(name, req, res);
    };
    const auto wrongMethod = [this](const httplib::Request& req,
                                    httplib::Response& res) {
      refuse(res, Reply{405,
                        loggable(req.method) + " is not allowed for " +
                            loggable(req.path),
                        {}});
    };
    if (action.method == InstallerService::Method::kGet) {
      server.Get(path, call);
      server.Post(path, wrongMethod);
    } else {
      server.Post(path, call);
      server.Get(path, wrongMethod);
    }
    server.Put(path, wrongMethod);
    server.Delete(path, wrongMethod);
  }
}

void HttpFrontEnd::callAction(std::string_view name,
                              const httplib::Request& req,
                              httplib::Response& res) {
  InstallerRequest request;
  // A GET action is called with a default request; a body sent with it is not looked at.
  if (req.method == "POST") {
    auto parsed = parseRequestBody(req.body);
    if (!parsed) {
      refuse(res, Reply{400, parsed.error().message(), {}});
      return;
    }
    request = std::move(*parsed);
  }
  // An error status from the service leaves the connection open, unlike refuse(): the request was
  // read in full, so another can follow.
  sendReply(res, service_.action(name, request));
}

std::optional<Refusal> HttpFrontEnd::refusalOf(
    const httplib::Request& req) const {
  // Comes first, so that a peer who is not allowed gets 403 whatever its headers hold. A
  // connection that the guard could not register ends here too.
  if (!guard_->admitted()) {
    return Refusal{403, "only local users allowed to use the installer may"};
  }
  // httplib keeps headers in a multimap, so a header sent twice reaches the screen twice.
  RequestHead head{req.method, {}};
  head.headers.assign(req.headers.begin(), req.headers.end());
  return screen_->refusal(head);
}

void HttpFrontEnd::refuse(httplib::Response& res, const Reply& reply) {
  // The body of a refused request may be unread, and its bytes must not be taken for the next
  // request. The mark also makes replied() shut the connection down.
  guard_->closeAfterReply();
  sendReply(res, reply);
  res.set_header("Connection", "close");
}

std::string HttpFrontEnd::libraryRefusal(const httplib::Request& req,
                                         int status) const {
  switch (status) {
    case 404:
      return "no endpoint " + loggable(req.method) + " " + loggable(req.path);
    case 413:
      return "the request body exceeds " +
             std::to_string(settings_.maxBodyBytes) + " bytes";
    default:
      return "the request could not be handled";
  }
}

void HttpFrontEnd::logReply(const httplib::Request& req,
                            const httplib::Response& res) {
  // httplib calls the logger once the reply is written. For a refused request replied() may drain
  // the socket for up to a second, which the time logged below then includes.
  guard_->replied();
  std::string line = loggable(req.method) + " " + loggable(req.path) + " " +
                     std::to_string(res.status);
  if (arrival) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - *arrival)
                            .count();
    char took[32];
    // 1534 microseconds are shown as 1.5 ms.
    std::snprintf(took, sizeof took, " %.1f ms",
                  static_cast<double>(micros) / 1000.0);
    line += took;
    // The thread goes on to other requests, and one refused before it was screened must not be
    // logged with this one's time.
    arrival.reset();
  }
  settings_.log(line);
  // Comes after the reply is written, so that a restart begun by the hook cannot cut it off.
  if (req.path == "/api/v1/update" && res.status == 200 &&
      service_.stagedSelf()) {
    settings_.afterUpdateReply();
  }
}

Status HttpFrontEnd::bind() {
  std::string failures;
  int port = settings_.port;
  for (const std::string& address : settings_.addresses) {
    const std::string certFile = platform::pathToUtf8(settings_.certFile);
    const std::string keyFile = platform::pathToUtf8(settings_.keyFile);
    auto server =
        std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    if (!server->is_valid()) {
      return fail(errorf("the certificate %s or the key %s cannot be used",
                         {certFile, keyFile}));
    }
    if (auto restricted = restrictTls(server->ssl_context()); !restricted) {
      return restricted;
    }
    route(*server);
    server->set_socket_options([](socket_t sock) {
      setListenOptions(static_cast<std::uintptr_t>(sock));
    });
    bool bound = false;
    errno = 0;
    if (port == 0) {
      const int chosen = server->bind_to_any_port(address);
      bound = chosen > 0;
      if (bound) port = chosen;
    } else {
      bound = server->bind_to_port(address, port);
    }
    const int bindError = errno;
    if (!bound) {
      const bool taken = portTaken(bindError, address, port);
      const std::string line =
          "cannot listen on " + address + " port " + std::to_string(port);
      settings_.log(line);
      // A port that another program holds on one of the addresses is not
      // half served: its clients there would reach that program instead.
      // An address this machine lacks (no IPv6) is merely left out.
      if (taken) {
        servers_.clear();
        return fail(line + ": the port is in use");
      }
      failures += failures.empty() ? line : "; " + line;
      continue;
    }
    servers_.push_back(std::move(server));
  }
  if (servers_.empty()) {
    return fail(failures.empty() ? "no address to listen on" : failures);
  }
  port_ = port;
  auto names = certificateNames(settings_.certFile);
  if (!names) return fail(names.error());
  names->emplace_back("localhost");
  names->insert(names->end(), settings_.addresses.begin(),
                settings_.addresses.end());
  screen_ = std::make_unique<RequestScreen>(std::move(*names), port_);
  return {};
}

void HttpFrontEnd::serve() {
  // Set before stopping_ is looked at, so that a concurrent stop() either
  // is seen here or waits for the accept loops below.
  serving_ = true;
  if (stopping_) {
    serving_ = false;
    return;
  }
  // The first server runs on the calling thread and the others on threads of their own; serve()
  // returns when the last of them has ended.
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < servers_.size(); ++i) {
    others.emplace_back(
        [server = servers_[i].get()] { server->listen_after_bind(); });
  }
  if (!servers_.empty()) servers_.front()->listen_after_bind();
  for (auto& thread : others) thread.join();
  serving_ = false;
}

void HttpFrontEnd::stop() {
  // The order matters. With the flag set first, a serve() that starts now turns back; idle
  // connections are shut next, since workers blocked in reads would delay the end of the accept
  // loops.
  stopping_ = true;
  guard_->closeIdle();
  for (auto& server : servers_) {
    // A server that has not yet entered its accept loop would miss the stop.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits only while serve() is active, at most 5 s per server; without a serve() the loop is
    // skipped at once.
    while (serving_ && !server->is_running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server->stop();
  }
}

}  // namespace vorlo::service
