// One HTTP exchange with the installer, behind an interface so that tests of
// the client and of the operations built on it can script the replies.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo {

// What an exchange with the installer gave when a reply status is known.
struct HttpReply {
  long status = 0;
  std::string body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends `method` ("GET", or "POST" with `body` as application/json) to
  // `url`. Returns the reply, or an error (whose text names the method, the
  // quoted address and the reason) when no reply status was had.
  [[nodiscard]] virtual Result<HttpReply> exchange(std::string_view method,
                                                   const std::string& url,
                                                   const std::string& body) = 0;
};

}  // namespace vorlo
