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
#include <string>
#include <thread>
#include <vector>

#include "service/durable_file.h"
#include "service/http_server.h"
#include "service/installer_service.h"
#include "service/peer_check.h"
#include "service/self_update.h"

namespace {

using vorlo::service::HttpFrontEnd;
using vorlo::service::InstallerService;
using vorlo::service::ServerSettings;
using vorlo::service::ServiceSettings;

constexpr const char* kUsage =
    "Usage: installer-service --cert FILE --key FILE [options]\n"
    "\n"
    "Serves the installer interface at https://ADDR:PORT/api/v1/ and owns\n"
    "the integrations installed below the root directory.\n"
    "\n"
    "Options:\n"
    "  --cert FILE            PEM certificate of the server (required)\n"
    "  --key FILE             PEM private key of the server (required)\n"
    "  --root DIR             state, cache and installed integrations\n"
    "                         (default /var/lib/installer-service)\n"
    "  --store DIR            build store: STORE/<name>/<version>/\n"
    "                         (default /var/lib/installer-service/store)\n"
    "  --listen ADDR          address to listen on; repeatable\n"
    "                         (default 127.0.0.1 and ::1)\n"
    "  --port N               port (default 7777; 0 picks a free one)\n"
    "  --grace-ms N           wait after SIGTERM before an integration is\n"
    "                         killed on stop (default 5000)\n"
    "  --max-body-bytes N     largest request body accepted (default 4194304)\n"
    "  --allow-group NAME     members of group NAME may use the interface\n"
    "                         (root and the service's own user always may)\n"
    "  --workers N            worker threads per address (default 64)\n"
    "  --request-deadline-ms N  time for a request's headers and body\n"
    "                         (default 10000)\n"
    "  --max-connections-per-peer N  connections one user may hold\n"
    "                         (default 16)\n"
    "  --restart-delay-ms N   first delay before an integration that ended\n"
    "                         on its own is started again; it doubles up to\n"
    "                         60 times this (default 1000)\n"
    "  --log-max-bytes N      rotate an integration's logs/output.log at\n"
    "                         this size (default 10485760)\n"
    "  --log-keep N           rotated output logs kept (default 3)\n"
    "  --integration-ids FIRST-LAST  user and group ids the integrations\n"
    "                         run as, one each, when the service runs as\n"
    "                         root (default 60100-60999)\n"
    "  --ready-file FILE      write the bound port to FILE once listening\n"
    "  --version              print the version and exit\n"
    "  --help                 print this text and exit\n";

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

struct Options {
  ServiceSettings service;
  ServerSettings server;
  std::string readyFile;
  std::string allowGroup;
  bool listenGiven = false;
};

#ifdef VORLO_SERVICE_VERSION
// A build of the service that reports another version (tests of the
// service's self-update).
constexpr std::string_view kVersion = VORLO_SERVICE_VERSION;
#else
constexpr std::string_view kVersion = vorlo::service::kServiceVersion;
#endif

// Reads a non-negative decimal number; false when `text` is not one.
bool readNumber(const std::string& text, long long maximum, long long& out) {
  if (text.empty() || text.size() > 12) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stoll(text);
  return out <= maximum;
}

// Returns the exit status to end with, or -1 to carry on.
int readOptions(int argc, char** argv, Options& options) {
  options.service.root = "/var/lib/installer-service";
  options.service.store = "/var/lib/installer-service/store";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--version") {
      std::printf("installer-service %s\n", std::string(kVersion).c_str());
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr,
                   "installer-service: %s needs a value or is "
                   "unknown\n\n%s",
                   option.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    long long number = 0;
    if (option == "--cert") {
      options.server.certFile = value;
    } else if (option == "--key") {
      options.server.keyFile = value;
    } else if (option == "--root") {
      options.service.root = value;
    } else if (option == "--store") {
      options.service.store = value;
    } else if (option == "--listen") {
      if (!options.listenGiven) options.server.addresses.clear();
      options.listenGiven = true;
      options.server.addresses.push_back(value);
    } else if (option == "--port" && readNumber(value, 65535, number)) {
      options.server.port = static_cast<int>(number);
    } else if (option == "--grace-ms" && readNumber(value, 3600000, number)) {
      options.service.grace = std::chrono::milliseconds(number);
    } else if (option == "--max-body-bytes" &&
               readNumber(value, 1LL << 32, number) && number > 0) {
      options.server.maxBodyBytes = static_cast<std::size_t>(number);
    } else if (option == "--allow-group") {
      options.allowGroup = value;
    } else if (option == "--workers" && readNumber(value, 1024, number) &&
               number > 0) {
      options.server.workers = static_cast<std::size_t>(number);
    } else if (option == "--request-deadline-ms" &&
               readNumber(value, 3600000, number) && number > 0) {
      options.server.guard.requestDeadline = std::chrono::milliseconds(number);
    } else if (option == "--max-connections-per-peer" &&
               readNumber(value, 100000, number) && number > 0) {
      options.server.guard.maxPerPeer = static_cast<std::size_t>(number);
    } else if (option == "--restart-delay-ms" &&
               readNumber(value, 3600000, number) && number > 0) {
      options.service.restart.first = std::chrono::milliseconds(number);
      options.service.restart.longest = std::chrono::milliseconds(number * 60);
    } else if (option == "--log-max-bytes" &&
               readNumber(value, 1LL << 40, number) && number > 0) {
      options.service.output.maxBytes = static_cast<std::size_t>(number);
    } else if (option == "--log-keep" && readNumber(value, 100, number)) {
      options.service.output.keep = static_cast<int>(number);
    } else if (option == "--integration-ids" &&
               vorlo::service::parseIdRange(value)) {
      options.service.integrationIds = *vorlo::service::parseIdRange(value);
    } else if (option == "--ready-file") {
      options.readyFile = value;
    } else {
      std::fprintf(stderr, "installer-service: bad option %s %s\n\n%s",
                   option.c_str(), value.c_str(), kUsage);
      return 2;
    }
  }
  if (options.server.certFile.empty() || options.server.keyFile.empty()) {
    std::fprintf(stderr,
                 "installer-service: --cert and --key are required\n\n%s",
                 kUsage);
    return 2;
  }
  return -1;
}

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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = readOptions(argc, argv, options); status >= 0) {
    return status;
  }

  const std::filesystem::path program = ownProgram();
  const std::filesystem::path root = options.service.root;
  options.service.version = std::string(kVersion);
  const auto updateStart = vorlo::service::checkUpdateMarker(root);
  if (updateStart == vorlo::service::UpdateStart::kRollBack) {
    rollBack(program, "an earlier start of it did not come up", argv, root);
    return 1;
  }
  const bool trial = updateStart == vorlo::service::UpdateStart::kTrial;

  // Termination signals are taken by one thread; every other thread,
  // including httplib's, runs with them blocked. SIGUSR1 asks for the
  // staged update to be applied; SIGUSR2 releases the signal thread once
  // serving has ended.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!options.allowGroup.empty()) {
    auto group = vorlo::service::groupId(options.allowGroup);
    if (!group) {
      logLine("--allow-group: " + group.error().message());
      return 2;
    }
    options.server.guard.access =
        vorlo::service::AccessPolicy(::geteuid(), *group);
  } else {
    options.server.guard.access = vorlo::service::AccessPolicy(::geteuid());
  }
  options.server.afterUpdateReply = [] { ::kill(::getpid(), SIGUSR1); };
  options.service.note = logLine;
  options.server.log = logLine;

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
    if (!options.readyFile.empty()) {
      if (auto written = vorlo::service::writeFileDurably(
              options.readyFile, std::to_string(frontEnd.port()) + "\n");
          !written) {
        logLine("cannot write the ready file: " + written.error().message());
      }
    }
    logLine("installer-service " + std::string(kVersion) +
            " listening on port " + std::to_string(frontEnd.port()));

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
    if (updating) {
      applySelfUpdate(**service, options, program, argv);
      // Still here: this program goes on serving, with the integrations
      // that were stopped for the update started again.
      (*service)->resume();
      continue;
    }
    (*service)->stopAll();
    logLine("stopped");
    return 0;
  }
}
