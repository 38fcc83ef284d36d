// installer-service: the daemon that owns the integrations of this machine
// and serves the installer interface over HTTPS.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "service/core/installer_service.h"
#include "service/https/http_server.h"
#include "service/https/peer_check.h"
#include "service/service_options.h"
#include "service/signing_key.h"
#include "service/store/durable_file.h"
#include "service/store/lock_file.h"

namespace {

using vorlo::service::HttpFrontEnd;
using vorlo::service::InstallerService;

std::mutex logMutex;

// The time of a log line: RFC 3339 in UTC with milliseconds.
std::string logTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch())
                          .count() %
                      1000;
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03dZ", text,
                static_cast<int>(millis));
  return stamp;
}

// The service's own log: one line on standard error per event.
void logLine(const std::string& line) {
  const std::string stamped = logTime() + " " + line + "\n";
  std::lock_guard lock(logMutex);
  std::fputs(stamped.c_str(), stderr);
  std::fflush(stderr);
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
void notifyLauncher(int fd, const std::string& notice) {
  if (fd < 0) return;
  const std::string line = notice + "\n";
  if (::write(fd, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    logLine("cannot report to the launcher: " + std::string(strerror(errno)));
  }
}

// Termination signals are taken by one thread; every other thread,
// including httplib's, runs with them blocked. SIGUSR1 asks for the staged
// update to be applied; SIGUSR2 releases the signal thread once serving has
// ended. Returns the set of those signals.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// Completes the settings the command line does not give: who may use the
// interface (root, this user and the members of --allow-group), the log, the
// signal that hands a staged update to the launcher, the signing key and
// the launcher's pipe. Fails on an unknown group or an unusable pipe.
vorlo::Status completeSettings(Options& options) {
  std::optional<gid_t> group;
  if (!options.allowGroup.empty()) {
    auto found = vorlo::service::groupId(options.allowGroup);
    if (!found) {
      return vorlo::fail("--allow-group: " + found.error().message());
    }
    group = *found;
  }
  options.server.guard.access =
      vorlo::service::AccessPolicy(::geteuid(), group);
  options.server.afterUpdateReply = [] { ::kill(::getpid(), SIGUSR1); };
  options.service.note = logLine;
  options.server.log = logLine;
  options.service.version = std::string(kVersion);
  options.service.signingKey = std::string(vorlo::service::kSigningKey);
  options.service.programDirectory = ownProgramDirectory();
  options.service.launched = options.notifyFd >= 0;
  // The integrations the service starts must not hold the launcher's pipe.
  if (options.notifyFd >= 0 &&
      ::fcntl(options.notifyFd, F_SETFD, FD_CLOEXEC) != 0) {
    return vorlo::fail("--notify-fd: " + std::string(strerror(errno)));
  }
  return {};
}

// Takes the lock of the root (created when missing) before anything below
// it is read or changed, waiting a bounded time for a service that holds it
// (one that is still stopping its integrations as it ends). Returns the
// lock, to hold until the process ends, or the exit status to end with.
std::expected<vorlo::service::HeldLock, int> lockRoot(const Options& options) {
  std::error_code ec;
  const std::filesystem::path root =
      std::filesystem::absolute(options.service.root, ec);
  if (!ec) std::filesystem::create_directories(root, ec);
  if (ec) {
    logLine("cannot create " + root.string() + ": " + ec.message());
    return std::unexpected(1);
  }
  // The stop signals are blocked (and taken once serving): one that comes
  // while the service waits ends the wait.
  const auto stopPending = [] {
    sigset_t pending;
    return ::sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 ||
            sigismember(&pending, SIGINT) == 1);
  };
  const vorlo::service::LockWait wait{
      .bound = vorlo::service::lockWaitFor(options),
      .waiting =
          [&](std::optional<pid_t> holder) {
            logLine("waiting for the installer service that serves " +
                    root.string() + vorlo::service::pidNote(holder) +
                    " to end");
          },
      .giveUp = stopPending};
  auto lock = vorlo::service::lockExclusively(
      root, std::string(vorlo::service::kServiceLockName), wait);
  if (lock) return std::move(*lock);
  if (lock.error().busy && stopPending()) {
    logLine("stopped while waiting for " + root.string());
    return std::unexpected(0);
  }
  if (lock.error().busy) {
    logLine("another installer service serves " + root.string() +
            vorlo::service::pidNote(lock.error().holder) +
            "; this one does not start");
    return std::unexpected(vorlo::service::kLockBusyStatus);
  }
  logLine("cannot lock " + root.string() + ": " + lock.error().error.message());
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

// Serves until a signal ends it; true when the signal asked for the staged
// update to be applied.
bool serveUntilSignal(HttpFrontEnd& frontEnd, const sigset_t& stopSignals) {
  bool updating = false;
  std::thread signalThread([&frontEnd, &stopSignals, &updating] {
    int received = 0;
    sigwait(&stopSignals, &received);
    if (received == SIGUSR1) {
      updating = true;
      logLine("handing the installer update to the launcher");
    } else if (received != SIGUSR2) {
      logLine(std::string("stopping on signal ") + strsignal(received));
    }
    frontEnd.stop();
  });
  frontEnd.serve();
  // serve() also ends when listening fails; the signal thread is released
  // with a signal of its own then.
  pthread_kill(signalThread.native_handle(), SIGUSR2);
  signalThread.join();
  return updating;
}

}  // namespace

int main(int argc, char** argv) {
  auto read = vorlo::service::readOptions(
      std::span<const char* const>(argv + 1,
                                   static_cast<std::size_t>(argc - 1)),
      kVersion);
  if (!read) {
    std::fputs(read.error().text.c_str(),
               read.error().status == 0 ? stdout : stderr);
    return read.error().status;
  }
  Options& options = *read;

  const sigset_t stopSignals = blockStopSignals();
  if (auto completed = completeSettings(options); !completed) {
    logLine(completed.error().message());
    return 2;
  }

  // Held until the process ends, after the service is gone.
  auto rootLock = lockRoot(options);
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
  notifyLauncher(options.notifyFd, "ready");

  const bool updating = serveUntilSignal(frontEnd, stopSignals);
  (*service)->stopAll();
  const auto staged = (*service)->stagedSelf();
  if (updating && staged) {
    // The launcher applies the build and starts the new program, which
    // starts again the integrations meant to run.
    notifyLauncher(options.notifyFd, "update " + staged->version);
    logLine("stopped for the update to installer-service " + staged->version);
    return 0;
  }
  logLine("stopped");
  return 0;
}
