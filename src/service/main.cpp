// installer-service: the daemon that owns the integrations of this machine
// and serves the installer interface over HTTPS.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/durable_file.h"
#include "service/http_server.h"
#include "service/installer_service.h"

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
  bool listenGiven = false;
};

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
      std::printf("installer-service %s\n",
                  std::string(vorlo::service::kServiceVersion).c_str());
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = readOptions(argc, argv, options); status >= 0) {
    return status;
  }

  // Termination signals are taken by one thread; every other thread,
  // including httplib's, runs with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  options.service.note = logLine;
  options.server.log = logLine;
  auto service = InstallerService::open(options.service);
  if (!service) {
    logLine("cannot open the state: " + service.error().message());
    return 1;
  }
  HttpFrontEnd frontEnd(**service, options.server);
  if (auto bound = frontEnd.bind(); !bound) {
    logLine("cannot listen: " + bound.error().message());
    (*service)->stopAll();
    return 1;
  }
  if (!options.readyFile.empty()) {
    if (auto written = vorlo::service::writeFileDurably(
            options.readyFile, std::to_string(frontEnd.port()) + "\n");
        !written) {
      logLine("cannot write the ready file: " + written.error().message());
    }
  }
  logLine("installer-service " + std::string(vorlo::service::kServiceVersion) +
          " listening on port " + std::to_string(frontEnd.port()));

  std::thread signalThread([&frontEnd, &stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    logLine(std::string("stopping on signal ") + strsignal(received));
    frontEnd.stop();
  });
  frontEnd.serve();
  // serve() also ends when listening fails; the signal thread is released
  // with a signal of its own then.
  pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  (*service)->stopAll();
  logLine("stopped");
  return 0;
}
