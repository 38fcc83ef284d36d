// A test bench for the installer client's update operations: the real
// instClient over a scripted transport, a recording waiter and a run log
// whose detail entries are collected as plain texts.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "installer/client.h"
#include "log_capture.h"
#include "runlog/logger.h"
#include "scripted_transport.h"
#include "test_support.h"
#include "update/replacement.h"

namespace vorlo::test {

inline constexpr const char* kTestBaseUrl =
    "https://installer.test:7777/api/v1/";

// A 200 reply with an envelope and, when given, a data block.
inline HttpReply okReply(const nlohmann::json& data = nullptr) {
  nlohmann::json body = {{"httpCode", 200}, {"dateTime", ""}, {"status", "OK"}};
  if (!data.is_null()) body["data"] = data;
  return HttpReply{200, body.dump()};
}

// A 500 reply whose error text is "installer responded with error, status
// code 500, status: ERR, message: <message>".
inline HttpReply errorReply(const std::string& message) {
  nlohmann::json body = {{"httpCode", 500},
                         {"dateTime", ""},
                         {"status", "ERR"},
                         {"message", message}};
  return HttpReply{500, body.dump()};
}

inline std::string errorText(const std::string& message) {
  return "installer responded with error, status code 500, status: ERR, "
         "message: " +
         message;
}

struct ClientBench {
  ClientBench() : log(waiter) {
    log.addLogger(std::make_unique<EntryRecorder>(entries));
    script->answer = [this](const RecordedRequest& request) {
      const std::string action = actionOf(request);
      const std::string entity = field(request, "entity");
      auto& queue = replies.contains(action + " " + entity)
                        ? replies[action + " " + entity]
                        : replies[action];
      if (queue.empty()) return Result<HttpReply>(okReply());
      Result<HttpReply> reply = queue.front();
      if (queue.size() > 1) queue.erase(queue.begin());
      return reply;
    };
    client = std::make_unique<instClient>(
        std::make_unique<ScriptedTransport>(script), log, waiter, kTestBaseUrl);
  }

  // The endpoint of a request: its address after the base address.
  static std::string actionOf(const RecordedRequest& request) {
    return request.url.substr(std::string(kTestBaseUrl).size());
  }
  // The endpoints requested so far, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& request : script->requests)
      out.push_back(actionOf(request));
    return out;
  }
  // A string field of a request's JSON body ("<absent>" when missing).
  static std::string field(const RecordedRequest& request, const char* key) {
    const nlohmann::json body = nlohmann::json::parse(
        request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return "<no body>";
    return body.contains(key) ? body[key].get<std::string>() : "<absent>";
  }

  std::shared_ptr<TransportScript> script = std::make_shared<TransportScript>();
  // Replies by "<endpoint> <entity>" or else by endpoint, used in order; the
  // last one repeats. Requests without replies are answered okReply().
  std::map<std::string, std::vector<Result<HttpReply>>> replies;
  ManualClock waiter;
  // The platform facilities given to the replacement procedure.
  ReplacementFileSystem fileSystem;
  std::vector<std::string> entries;
  logger log;
  std::unique_ptr<instClient> client;
};

}  // namespace vorlo::test
