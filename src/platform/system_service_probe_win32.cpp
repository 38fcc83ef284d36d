// A small service for the tests of system_service_win32.cpp:
//
//   system_service_probe NAME FILE STATUS
//
// runs as the service NAME and writes what happens to FILE, one line each.
// Under the service control manager its start stays pending until FILE.start
// exists, and its stop (once asked for) stays pending until FILE.stop
// exists, so that a test sees both pending states for as long as it
// needs; then it ends with STATUS. What it writes to standard error as a
// service goes to FILE.stderr. In the foreground it ends with STATUS at
// once.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/standard_error_log.h"
#include "platform/system_service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::mutex fileMutex;

void note(const fs::path& file, const std::string& line) {
  const std::lock_guard lock(fileMutex);
  std::ofstream(file, std::ios::app | std::ios::binary) << line << "\n";
}

void waitFor(const fs::path& file) {
  while (!fs::exists(file)) std::this_thread::sleep_for(10ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: system_service_probe NAME FILE STATUS\n", stderr);
    return 2;
  }
  const fs::path file = argv[2];
  const int status = std::stoi(argv[3]);
  std::atomic<bool> stopAsked{false};
  vorlo::platform::SystemServiceSettings settings;
  settings.name = argv[1];
  settings.checkpointEvery = 20ms;
  settings.restartDelay = 7000ms;
  settings.stopTime = 12000ms;
  settings.log = [&](const std::string& line) { note(file, "log " + line); };
  return vorlo::platform::runAsSystemService(
      settings,
      [&](vorlo::platform::ServiceStatus& service) {
        if (service.mode() == vorlo::platform::ServiceMode::kForeground) {
          note(file, "foreground");
          return status;
        }
        note(file, "service");
        // A service has no standard error of its own: it gets a log.
        auto log = vorlo::platform::StandardErrorLog::start(
            fs::path(file) += ".stderr", vorlo::platform::LogRotation{});
        if (!log) note(file, "no log: " + log.error().message());
        vorlo::platform::writeStandardError("the probe's standard error\n");
        waitFor(fs::path(file) += ".start");
        service.running();
        note(file, "running");
        while (!stopAsked) std::this_thread::sleep_for(10ms);
        note(file, "stopping");
        waitFor(fs::path(file) += ".stop");
        note(file, "ending with " + std::to_string(status));
        return status;
      },
      [&] { stopAsked = true; });
}
