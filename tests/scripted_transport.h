// An in-process stand-in for the installer's HTTP transport: it records every
// request and answers from a script, so tests of the installer client's
// callers need no server and no sleeping.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/client.h"

namespace vorlo::test {

struct RecordedRequest {
  std::string method;
  std::string url;
  std::string body;
};

// Shared between the test and the transport that the client owns.
struct TransportScript {
  // Answers a request; the default answers 200 with an empty envelope.
  std::function<Result<HttpReply>(const RecordedRequest&)> answer =
      [](const RecordedRequest&) {
        return Result<HttpReply>(
            HttpReply{200, R"({"httpCode":200,"dateTime":"","status":"OK"})"});
      };
  std::vector<RecordedRequest> requests;
};

class ScriptedTransport final : public HttpTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<TransportScript> script)
      : script_(std::move(script)) {}
  Result<HttpReply> exchange(std::string_view method, const std::string& url,
                             const std::string& body) override {
    RecordedRequest request{std::string(method), url, body};
    script_->requests.push_back(request);
    return script_->answer(request);
  }

 private:
  std::shared_ptr<TransportScript> script_;
};

}  // namespace vorlo::test
