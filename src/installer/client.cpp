#include "installer/client.h"

#include <string>
#include <utility>

#include "common/build_settings.h"
#include "common/format.h"
#include "common/scope_exit.h"
#include "installer/curl_transport.h"
#include "installer/texts.h"
#include "runlog/texts.h"

namespace vorlo {
namespace {

constexpr std::chrono::seconds kActionPause{1};
constexpr std::chrono::seconds kInstallerUpdatePause{10};

// The one action whose reply the callers read: its data block carries the
// configuration.
constexpr std::string_view kConfigGet = "config/get";

}  // namespace

std::string installerBaseUrl() {
  return std::string("https://") + build::kInstallerHost + ":7777/api/v1/";
}

instClient::instClient(std::unique_ptr<HttpTransport> transport, logger& log,
                       Clock& waiter, std::string baseUrl)
    : transport_(std::move(transport)),
      log_(log),
      waiter_(waiter),
      baseUrl_(std::move(baseUrl)) {}

instClient::~instClient() = default;

Status instClient::doRequest(const std::string& url, std::string_view method,
                             const InstallerRequest* body,
                             InstallerResponse& response) {
  const bool get = method == "GET";
  std::string payload;
  if (!get) payload = writeRequestJson(body ? *body : InstallerRequest{});

  auto reply = transport_->exchange(get ? "GET" : "POST", url, payload);
  if (!reply) return fail(wrapError(kInstallerNotReachable, reply.error()));

  if (reply->status == 200) {
    if (auto read = readResponseJson(reply->body, response); !read) {
      return fail(wrapError(kUnknownResponseStructure, read.error()));
    }
    return {};
  }

  // The body of an error reply is read as far as it goes; what cannot be
  // read stays empty.
  InstallerErrorResponse error;
  (void)readErrorResponseJson(reply->body, error);
  return fail(
      errorf(kInstallerRespondedWithError,
             {std::to_string(reply->status), error.Status, error.Message}));
}

Status instClient::doGet(const std::string& link, InstallerResponse& response) {
  return doRequest(link, "GET", nullptr, response);
}

Status instClient::doPost(const std::string& link, const InstallerRequest& body,
                          InstallerResponse& response) {
  return doRequest(link, "POST", &body, response);
}

Result<std::optional<InstallerData>> instClient::getInstallerData() {
  InstallerResponse response;
  if (auto sent = doGet(baseUrl_ + "info", response); !sent) {
    return fail(sent.error());
  }
  return std::move(response.InstallerData);
}

void instClient::updateInstaller() {
  log_.log(false, kCheckingInstaller);
  InstallerResponse response;
  if (auto sent = doGet(baseUrl_ + "update", response); !sent) {
    log_.log(false, kInstallerUpdateFailed, {sent.error().message()});
  } else {
    log_.log(false, kVerbatimEntry, {response.Message});
  }
  waiter_.wait(kInstallerUpdatePause);
}

Result<InstallerResponse> instClient::doAction(
    std::string_view action, const Integration& integration,
    std::initializer_list<std::string_view> args) {
  log_.log(false, kProcessingAction, {action, integration.Name});
  // The installer needs a moment after every action; the pause comes before
  // the caller learns the outcome, whatever it is.
  ScopeExit pause([this] { waiter_.wait(kActionPause); });

  InstallerRequest request;
  request.Entity = integration.Name;
  request.Version = integration.Version;
  if (args.size() > 0) request.Config = std::string(*args.begin());

  // The action name is a constant of the program and goes into the address
  // as it is ("config/get" is the path config/get).
  InstallerResponse response;
  if (auto sent = doPost(baseUrl_ + std::string(action), request, response);
      !sent) {
    return fail(sent.error());
  }
  // A "config/get" reply without a data block carries no configuration;
  // going on with an empty one would later store an empty configuration, so
  // it counts as a failed request.
  if (action == kConfigGet && !response.InstallerData) {
    return fail(wrapError(kUnknownResponseStructure,
                          Error("the reply carries no data block")));
  }
  log_.log(false, kActionSucceeded, {action});
  return response;
}

std::unique_ptr<instClient> newClient(logger& log, Clock& waiter) {
  TransportSettings settings;
  settings.extraCaFile = build::kInstallerCaFile;
  return std::make_unique<instClient>(newCurlTransport(settings), log, waiter);
}

}  // namespace vorlo
