// The installer client: the updater's side of the installer service's
// HTTPS/JSON interface. The operations built on it (build choice, update
// pass, replacement of an integration, logging configuration correction) live
// in the update folder and take the client as their first argument.
//
// One instClient is made per run by the run sequence (newClient) and used for
// every request of the run, one at a time, on the run's thread. It writes its
// entries to the run log it was given and takes its pauses through the
// Clock it was given; both must outlive it.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "installer/http_transport.h"
#include "runlog/logger.h"
#include "wire/records.h"

namespace vorlo {

// The base address of the installer's interface:
// "https://<installer host>:7777/api/v1/".
std::string installerBaseUrl();

class instClient {
 public:
  // A client for `baseUrl` over `transport`, logging to `log`, pausing with
  // `waiter`.
  instClient(std::unique_ptr<HttpTransport> transport, logger& log,
             Clock& waiter, std::string baseUrl = installerBaseUrl());
  ~instClient();
  instClient(const instClient&) = delete;
  instClient& operator=(const instClient&) = delete;

  // One request: GET without a body, any other method a POST of `body` as
  // JSON. A 200 reply is read into `response`.
  [[nodiscard]] Status doRequest(const std::string& url,
                                 std::string_view method,
                                 const InstallerRequest* body,
                                 InstallerResponse& response);
  [[nodiscard]] Status doGet(const std::string& link,
                             InstallerResponse& response);
  [[nodiscard]] Status doPost(const std::string& link,
                              const InstallerRequest& body,
                              InstallerResponse& response);

  // The data block of the "info" reply (absent when the reply had none).
  [[nodiscard]] Result<std::optional<InstallerData>> getInstallerData();

  // Asks the installer to update itself; the outcome goes to the run log.
  // Pauses 10 seconds before it returns.
  void updateInstaller();

  // One action ("stop", "config/get", ...) on `integration`. Only the first
  // of `args` is used: the configuration text to send. Pauses 1 second
  // before it returns, whatever the outcome.
  [[nodiscard]] Result<InstallerResponse> doAction(
      std::string_view action, const Integration& integration,
      std::initializer_list<std::string_view> args = {});

  // The run log and the pauses of the client, for the operations built on
  // it.
  logger& log() { return log_; }
  Clock& waiter() { return waiter_; }
  // The base address of the installer's interface, ending in a slash.
  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::unique_ptr<HttpTransport> transport_;
  logger& log_;
  Clock& waiter_;
  std::string baseUrl_;
};

// The client of a run, with the built-in settings.
std::unique_ptr<instClient> newClient(logger& log, Clock& waiter);

}  // namespace vorlo
