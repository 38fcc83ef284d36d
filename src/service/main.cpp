// installer-service: the daemon that owns the integrations of this machine
// and serves the installer interface over HTTPS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/entry.h"
#include "platform/platform.h"
#include "platform/standard_error_log.h"
#include "service/core/installer_service.h"
#include "service/https/caller_check.h"
#include "service/https/http_server.h"
#include "service/service_control.h"
#include "service/service_defaults.h"
#include "service/service_options.h"
#include "service/signing_key.h"
#include "service/store/durable_file.h"
#include "service/store/lock_file.h"

namespace {

using vorlo::service::HttpFrontEnd;
using vorlo::service::InstallerService;
using vorlo::service::ServiceControl;

std::mutex logMutex;

// The time of a log line: RFC 3339 in UTC with milliseconds.
std::string logTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch())
                          .count() %
                      1000;
  const std::tm fields = vorlo::service::utcFields(seconds);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03dZ", text,
                static_cast<int>(millis));
  return stamp;
}

// The service's own log: one line on standard error per event (on Windows
// a pipe into the log file). Not through stderr's stream: a Windows service
// has none.
void logLine(const std::string& line) {
  const std::string stamped = logTime() + " " + line + "\n";
  std::lock_guard lock(logMutex);
  vorlo::platform::writeStandardError(stamped);
}

using Options = vorlo::service::ServiceOptions;

#ifdef VORLO_SERVICE_VERSION
// A build of the service that reports another version (tests of the
// service's self-update).
constexpr std::string_view kVersion = VORLO_SERVICE_VERSION;
#else
constexpr std::string_view kVersion = vorlo::service::kServiceVersion;
#endif

// The directory of this program, where the launcher records failed updates.
std::filesystem::path ownProgramDirectory() {
  return vorlo::platform::ownProgramPath().parent_path();
}

// Sends one line to the launcher, when the service has one.
void notifyLauncher(ServiceControl& control, const std::string& notice) {
  if (auto sent = control.notify(notice); !sent) {
    logLine("cannot report to the launcher: " + sent.error().message());
  }
}

// Sends the service's log to its file where it has one (Windows); standard
// error stays as it was when that fails, and says so. A service that its
// launcher runs keeps its standard error, which the launcher writes into its
// own log beside its lines: one log tells the whole story.
std::unique_ptr<vorlo::platform::StandardErrorLog> startLog(
    const Options& options) {
  if (options.notifyHandle) return nullptr;
  std::error_code ec;
  const std::filesystem::path root =
      std::filesystem::absolute(options.service.root, ec);
  const auto file = vorlo::service::serviceLogFile(root);
  if (!file || ec) return nullptr;
  std::filesystem::create_directories(file->parent_path(), ec);
  auto started = vorlo::platform::StandardErrorLog::start(
      *file, vorlo::platform::LogRotation{});
  if (!started) {
    logLine("no log file: " + started.error().message());
    return nullptr;
  }
  return std::move(*started);
}

// Completes the settings the command line does not give: who may use the
// interface (the machine's administration, this user and the members of
// --allow-group), the log, the hand-over of a staged update to the
// launcher and the signing key. Fails on an unknown group.
vorlo::Status completeSettings(Options& options, ServiceControl& control) {
  auto check = vorlo::service::CallerCheck::forGroup(options.allowGroup);
  if (!check) return vorlo::fail("--allow-group: " + check.error().message());
  options.server.guard.caller = [check =
                                     std::move(*check)](std::uintptr_t socket) {
    return check.identify(socket);
  };
  options.server.afterUpdateReply = [&control] { control.requestUpdate(); };
  options.service.note = logLine;
  options.server.log = logLine;
  options.service.version = std::string(kVersion);
  options.service.signingKey = std::string(vorlo::service::kSigningKey);
  options.service.programDirectory = ownProgramDirectory();
  options.service.launched = control.launched();
  return {};
}

// Takes the lock of the root (created when missing) before anything below
// it is read or changed, waiting a bounded time for a service that holds it
// (one that is still stopping its integrations as it ends). Returns the
// lock, to hold until the process ends, or the exit status to end with.
std::expected<vorlo::service::HeldLock, int> lockRoot(
    const Options& options, const ServiceControl& control) {
  std::error_code ec;
  const std::filesystem::path root =
      std::filesystem::absolute(options.service.root, ec);
  if (!ec) std::filesystem::create_directories(root, ec);
  if (ec) {
    logLine("cannot create " + vorlo::platform::pathToUtf8(root) + ": " +
            ec.message());
    return std::unexpected(1);
  }
  // A stop is taken once serving: one that comes while the service waits
  // ends the wait.
  const auto stopPending = [&control] { return control.stopPending(); };
  const vorlo::service::LockWait wait{
      .bound = vorlo::service::lockWaitFor(options),
      .waiting =
          [&](std::optional<pid_t> holder) {
            logLine("waiting for the installer service that serves " +
                    vorlo::platform::pathToUtf8(root) +
                    vorlo::service::pidNote(holder) + " to end");
          },
      .giveUp = stopPending};
  auto lock = vorlo::service::lockExclusively(
      root, std::string(vorlo::service::kServiceLockName), wait);
  if (lock) return std::move(*lock);
  if (lock.error().busy && stopPending()) {
    logLine("stopped while waiting for " + vorlo::platform::pathToUtf8(root));
    return std::unexpected(0);
  }
  if (lock.error().busy) {
    logLine("another installer service serves " +
            vorlo::platform::pathToUtf8(root) +
            vorlo::service::pidNote(lock.error().holder) +
            "; this one does not start");
    return std::unexpected(vorlo::service::kLockBusyStatus);
  }
  logLine("cannot lock " + vorlo::platform::pathToUtf8(root) + ": " +
          lock.error().error.message());
  return std::unexpected(1);
}

// Writes the bound port to the ready file when one was asked for.
void announceReady(const Options& options, int port) {
  if (options.readyFile.empty()) return;
  if (auto written = vorlo::service::writeFileDurably(
          options.readyFile, std::to_string(port) + "\n");
      !written) {
    logLine("cannot write the ready file: " + written.error().message());
  }
}

// Serves until a stop ends it; true when the stop asked for the staged
// update to be applied.
bool serveUntilStop(HttpFrontEnd& frontEnd, ServiceControl& control) {
  bool updating = false;
  std::thread waiter([&frontEnd, &control, &updating] {
    const vorlo::service::StopRequest request = control.wait();
    using Cause = vorlo::service::StopRequest::Cause;
    if (request.cause == Cause::kUpdate) {
      updating = true;
      logLine("handing the installer update to the launcher");
    } else if (request.cause == Cause::kStop) {
      logLine("stopping on " + request.by);
    }
    frontEnd.stop();
  });
  frontEnd.serve();
  // serve() also ends when listening fails; the waiting thread is released
  // then.
  control.release();
  waiter.join();
  return updating;
}

}  // namespace

int vorlo::programMain(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  auto read = vorlo::service::readOptions(argv, kVersion);
  if (!read) {
    std::fputs(read.error().text.c_str(),
               read.error().status == 0 ? stdout : stderr);
    return read.error().status;
  }
  Options& options = *read;

  auto control = ServiceControl::take(options.notifyHandle, options.stopEvent);
  if (!control) {
    logLine(control.error().message());
    return 2;
  }
  // Ends after everything else, with what was logged written out.
  const auto log = startLog(options);
  if (auto completed = completeSettings(options, *control); !completed) {
    logLine(completed.error().message());
    return 2;
  }

  // Held until the process ends, after the service is gone.
  auto rootLock = lockRoot(options, *control);
  if (!rootLock) return rootLock.error();
  auto service = InstallerService::open(options.service);
  if (!service) {
    logLine("cannot open the state: " + service.error().message());
    return 1;
  }
  // The port is taken before any integration runs: the integrations an
  // earlier run left have been ended, and none is started until the port
  // is held, so none can hold it against the service. Without the port
  // the service runs no integration at all.
  HttpFrontEnd frontEnd(**service, options.server);
  if (auto bound = frontEnd.bind(); !bound) {
    logLine("cannot listen: " + bound.error().message() +
            "; no integration is started");
    return 1;
  }
  (*service)->resume();
  (*service)->startSupervising(std::chrono::milliseconds(100));
  announceReady(options, frontEnd.port());
  logLine("installer-service " + std::string(kVersion) + " listening on port " +
          std::to_string(frontEnd.port()));
  notifyLauncher(*control, "ready");

  const bool updating = serveUntilStop(frontEnd, *control);
  (*service)->stopAll();
  const auto staged = (*service)->stagedSelf();
  if (updating && staged) {
    // The launcher applies the build and starts the new program, which
    // starts again the integrations meant to run.
    notifyLauncher(*control, "update " + staged->version);
    logLine("stopped for the update to installer-service " + staged->version);
    return 0;
  }
  logLine("stopped");
  return 0;
}
