// installer-service: the daemon that owns the integrations of this machine
// and serves the installer interface over HTTPS.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "service/durable_file.h"
#include "service/http_server.h"
#include "service/installer_service.h"
#include "service/peer_check.h"
#include "service/self_update.h"
#include "service/service_options.h"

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

// The path of this program, for the self-update.
std::filesystem::path ownProgram() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// Executes `program` with `argv`; returns only when that fails.
void execute(const std::filesystem::path& program, char** argv) {
  ::execv(program.c_str(), argv);
  logLine(std::string("executing ") + program.string() +
          " failed: " + std::strerror(errno));
}

// Puts the previous program back and executes it; returns when that fails.
void rollBack(const std::filesystem::path& program, const std::string& why,
              char** argv, const std::filesystem::path& root) {
  logLine("the update to installer-service " +
          vorlo::service::markedVersion(root) + " failed (" + why +
          "); going back to the previous program");
  vorlo::service::removeUpdateMarker(root);
  if (auto restored = vorlo::service::restorePreviousProgram(program);
      !restored) {
    logLine("going back failed: " + restored.error().message());
    return;
  }
  execute(program, argv);
}

// Applies the staged update; returns when it could not (the caller goes on
// serving with this program).
void applySelfUpdate(InstallerService& service, const Options& options,
                     const std::filesystem::path& program, char** argv) {
  const auto staged = service.stagedSelf();
  if (!staged) return;
  logLine("trying out installer-service " + staged->version + " from " +
          staged->program.string());
  vorlo::service::TrialSettings trial;
  trial.certFile = options.server.certFile;
  trial.keyFile = options.server.keyFile;
  trial.scratch = options.service.root / "staged" / ".trial";
  if (auto tried = vorlo::service::tryOutProgram(staged->program,
                                                 staged->version, trial);
      !tried) {
    logLine("installer update " + staged->version + " not applied: " +
            tried.error().message() + "; this program goes on serving");
    return;
  }
  service.stopAll();
  if (auto swapped = vorlo::service::swapProgram(program, staged->program);
      !swapped) {
    logLine("installer update " + staged->version + " not applied: " +
            swapped.error().message() + "; this program goes on serving");
    return;
  }
  if (auto marked = vorlo::service::writeUpdateMarker(options.service.root,
                                                      staged->version);
      !marked) {
    logLine("installer update " + staged->version +
            " not applied: " + marked.error().message());
    (void)vorlo::service::restorePreviousProgram(program);
    return;
  }
  logLine("switching to installer-service " + staged->version);
  execute(program, argv);
  vorlo::service::removeUpdateMarker(options.service.root);
  (void)vorlo::service::restorePreviousProgram(program);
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
// interface (root, this user and the members of --allow-group), the log and
// the signal that applies a staged update. Fails on an unknown group.
vorlo::Status completeSettings(Options& options) {
  std::optional<gid_t> group;
  if (!options.allowGroup.empty()) {
    auto found = vorlo::service::groupId(options.allowGroup);
    if (!found) return vorlo::fail(found.error());
    group = *found;
  }
  options.server.guard.access =
      vorlo::service::AccessPolicy(::geteuid(), group);
  options.server.afterUpdateReply = [] { ::kill(::getpid(), SIGUSR1); };
  options.service.note = logLine;
  options.server.log = logLine;
  options.service.version = std::string(kVersion);
  return {};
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
      logLine("applying the installer update");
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

  const std::filesystem::path program = ownProgram();
  const std::filesystem::path root = options.service.root;
  const auto updateStart = vorlo::service::checkUpdateMarker(root);
  if (updateStart == vorlo::service::UpdateStart::kRollBack) {
    rollBack(program, "an earlier start of it did not come up", argv, root);
    return 1;
  }
  const bool trial = updateStart == vorlo::service::UpdateStart::kTrial;

  const sigset_t stopSignals = blockStopSignals();
  if (auto completed = completeSettings(options); !completed) {
    logLine("--allow-group: " + completed.error().message());
    return 2;
  }

  auto service = InstallerService::open(options.service);
  if (!service) {
    if (trial) rollBack(program, service.error().message(), argv, root);
    logLine("cannot open the state: " + service.error().message());
    return 1;
  }
  while (true) {
    HttpFrontEnd frontEnd(**service, options.server);
    if (auto bound = frontEnd.bind(); !bound) {
      (*service)->stopAll();
      if (trial) rollBack(program, bound.error().message(), argv, root);
      logLine("cannot listen: " + bound.error().message());
      return 1;
    }
    // A later round (after an update that was not applied) listens on the
    // same port.
    options.server.port = frontEnd.port();
    (*service)->startSupervising(std::chrono::milliseconds(100));
    if (trial) {
      vorlo::service::removeUpdateMarker(root);
      logLine("installer-service updated to " + std::string(kVersion));
    }
    announceReady(options, frontEnd.port());
    logLine("installer-service " + std::string(kVersion) +
            " listening on port " + std::to_string(frontEnd.port()));
    if (!serveUntilSignal(frontEnd, stopSignals)) break;
    applySelfUpdate(**service, options, program, argv);
    // Still here: this program goes on serving, with the integrations that
    // were stopped for the update started again.
    (*service)->resume();
  }
  (*service)->stopAll();
  logLine("stopped");
  return 0;
}
