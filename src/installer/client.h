// The installer client: the updater's side of the installer service's
// HTTPS/JSON interface, and the operations built on it (build choice, update
// pass, replacement of an integration, logging configuration correction).
//
// One instClient is made per run by the run sequence (newClient) and used for
// every request of the run, one at a time, on the run's thread. It writes its
// entries to the run log it was given and takes its pauses through the
// Waiter it was given; both must outlive it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/types.h"
#include "common/waiter.h"
#include "installer/models.h"
#include "installer/versions.h"
#include "runlog/logger.h"

namespace vorlo {

// The base address of the installer's interface:
// "https://<installer host>:7777/api/v1/".
std::string installerBaseUrl();

// What an exchange with the installer gave when a reply status is known.
struct HttpReply {
  long status = 0;
  std::string body;
};

// One HTTP exchange. The real transport is libcurl with the installer's
// settings; tests may substitute a scripted one.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends `method` ("GET", or "POST" with `body` as application/json) to
  // `url`. Returns the reply, or an error (whose text names the method, the
  // quoted address and the reason) when no reply status was had.
  virtual Result<HttpReply> exchange(std::string_view method,
                                     const std::string& url,
                                     const std::string& body) = 0;
};

// Settings of the libcurl transport.
struct TransportSettings {
  std::chrono::seconds timeout{180};
  std::string extraCaFile;  // PEM CA file trusted besides the system roots
};

// The libcurl transport: one connection-reusing handle for the run.
std::unique_ptr<HttpTransport> newCurlTransport(
    const TransportSettings& settings);

// Platform facilities that the replacement procedure needs; tests substitute
// them to inject failures.
struct ReplacementFileSystem {
  // The directory in which the temporary directory is made.
  std::function<Result<std::filesystem::path>()> temporaryParent;
};

class instClient {
 public:
  // A client for `baseUrl` over `transport`, logging to `log`, pausing with
  // `waiter`.
  instClient(std::unique_ptr<HttpTransport> transport, logger& log,
             Waiter& waiter, std::string baseUrl = installerBaseUrl());
  ~instClient();
  instClient(const instClient&) = delete;
  instClient& operator=(const instClient&) = delete;

  // One request: GET without a body, any other method a POST of `body` as
  // JSON. A 200 reply is read into `response`.
  Status doRequest(const std::string& url, std::string_view method,
                   const InstallerRequest* body, InstallerResponse& response);
  Status doGet(const std::string& link, InstallerResponse& response);
  Status doPost(const std::string& link, const InstallerRequest& body,
                InstallerResponse& response);

  // The data block of the "info" reply (absent when the reply had none).
  Result<std::optional<InstallerData>> getInstallerData();

  // Asks the installer to update itself; the outcome goes to the run log.
  // Pauses 10 seconds before it returns.
  void updateInstaller();

  // One action ("stop", "config/get", ...) on `integration`. Only the first
  // of `args` is used: the configuration text to send. Pauses 1 second
  // before it returns, whatever the outcome.
  Result<InstallerResponse> doAction(
      std::string_view action, const Integration& integration,
      std::initializer_list<std::string_view> args = {});

  // The build of `intName` to install: the newest when `verReq` is empty,
  // else the build named exactly `verReq`.
  Result<versionRef> getVersionFromBucket(const std::string& intName,
                                          const std::string& verReq);

  // The update pass over `apps`; its outcome goes to the run log.
  void checkAndUpdateApps(Integrations& apps, const requiredApps& required,
                          bool backupCfg);

  // Replaces the installed version of `integration` by `verRem`, carrying the
  // configuration (when `backupConfig`) and the logs across. Overwrites
  // integration.Version with the new version's text.
  Status updateApp(Integration& integration, const intVersion& verRem,
                   bool backupConfig);

  // Rewrites the logging settings of "tarko-integration" and "zindel-ms";
  // the outcome goes to the run log.
  void applyLoggingConfigurationCorrection(Integration& integration);

  // Replaces the platform facilities of the replacement procedure (tests).
  void setFileSystem(ReplacementFileSystem fileSystem);

 private:
  std::unique_ptr<HttpTransport> transport_;
  logger& log_;
  Waiter& waiter_;
  std::string baseUrl_;
  ReplacementFileSystem fileSystem_;
};

// The client of a run, with the built-in settings.
std::unique_ptr<instClient> newClient(logger& log, Waiter& waiter);

}  // namespace vorlo
