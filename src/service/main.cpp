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
#include "service/signing_key.h"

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
    "  --notify-fd N          report to the launcher on descriptor N\n"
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
  int notifyFd = -1;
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
    } else if (option == "--notify-fd" && readNumber(value, 1023, number) &&
               number > 2) {
      options.notifyFd = static_cast<int>(number);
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

// The directory of this program, where the launcher records builds of the
// service that failed.
std::filesystem::path ownProgramDirectory() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// Sends `notice` (one line) to the launcher, when there is one.
void notifyLauncher(int fd, const std::string& notice) {
  if (fd < 0) return;
  const std::string line = notice + "\n";
  if (::write(fd, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    logLine("cannot report to the launcher: " + std::string(strerror(errno)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = readOptions(argc, argv, options); status >= 0) {
    return status;
  }

  options.service.version = std::string(kVersion);
  options.service.signingKey = std::string(vorlo::service::kSigningKey);
  options.service.programDirectory = ownProgramDirectory();
  options.service.launched = options.notifyFd >= 0;
  // The integrations the service starts must not hold the launcher's pipe.
  if (options.notifyFd >= 0 &&
      ::fcntl(options.notifyFd, F_SETFD, FD_CLOEXEC) != 0) {
    logLine("--notify-fd: " + std::string(strerror(errno)));
    return 2;
  }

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
    logLine("cannot open the state: " + service.error().message());
    return 1;
  }
  HttpFrontEnd frontEnd(**service, options.server);
  if (auto bound = frontEnd.bind(); !bound) {
    (*service)->stopAll();
    logLine("cannot listen: " + bound.error().message());
    return 1;
  }
  (*service)->startSupervising(std::chrono::milliseconds(100));
  if (!options.readyFile.empty()) {
    if (auto written = vorlo::service::writeFileDurably(
            options.readyFile, std::to_string(frontEnd.port()) + "\n");
        !written) {
      logLine("cannot write the ready file: " + written.error().message());
    }
  }
  logLine("installer-service " + std::string(kVersion) + " listening on port " +
          std::to_string(frontEnd.port()));
  notifyLauncher(options.notifyFd, "ready");

  bool updating = false;
  std::thread signalThread([&frontEnd, &stopSignals, &updating] {
    int received = 0;
    sigwait(&stopSignals, &received);
    if (received == SIGUSR1) {
      updating = true;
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
