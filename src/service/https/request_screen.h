// The checks every request's head passes before it is routed.
//
// The installer interface is for programs of this machine, never for a web
// page in its browser. A browser marks what a page sends: it adds an Origin
// to cross-site and most script requests, a Sec-Fetch-Site other than
// "none" to anything a page asks for, and the page's own host name as Host
// (a page that rebinds its DNS name to 127.0.0.1 still sends that name). So
// a request is refused when it carries an Origin, a Sec-Fetch-Site other
// than "none", or a Host that is not one of the service's own names. Beside
// these, a head has limits in headers and bytes, and a POST body must be
// declared application/json (a page can post text/plain without asking).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vorlo::service {

// The request line and headers of one request, as received.
struct RequestHead {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Why a request is not served: its HTTP status and the reply's message.
struct Refusal {
  int status = 400;
  std::string message;
};

struct HeadLimits {
  std::size_t maxHeaders = 64;
  // Names and values of all headers together.
  std::size_t maxHeaderBytes = std::size_t{16} * 1024;
};

class RequestScreen {
 public:
  // `names` are the host names and addresses the service answers to (case
  // does not matter; IPv6 addresses without brackets); `port` is the port it
  // listens on, which a Host may name.
  RequestScreen(std::vector<std::string> names, int port,
                HeadLimits limits = {});

  // The refusal of the request `head`; nullopt when it may be routed.
  std::optional<Refusal> refusal(const RequestHead& head) const;

  // True when the Host header value `host` names this service.
  bool answersTo(std::string_view host) const;

 private:
  std::vector<std::string> names_;
  int port_;
  HeadLimits limits_;
};

// True when the media type of a Content-Type value is application/json,
// with or without parameters such as a charset.
bool isJsonContentType(std::string_view contentType);

// The DNS names and IP addresses of the first certificate in the PEM file
// `certFile`: its subject alternative names and its common name.
[[nodiscard]] Result<std::vector<std::string>> certificateNames(
    const std::filesystem::path& certFile);

}  // namespace vorlo::service
