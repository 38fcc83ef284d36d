// Running a program as the machine's service. On Windows a program started
// by the service control manager must register with it, report how its
// start and stop go and take its stop requests from it; elsewhere (systemd,
// a shell) the program just runs in the foreground and gets signals.
// system_service_win32.cpp and system_service_posix.cpp are the two ways;
// the program's own logic is the same for both.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vorlo::platform {

struct SystemServiceSettings {
  // The service's name in the service control manager.
  std::string name;
  // How long a stop may take: the wait hint of a stop and the pre-shutdown
  // time asked for, so that a shutdown waits while the service ends what
  // it runs.
  std::chrono::milliseconds stopTime{30000};
  // How long a start may take before the service says it runs.
  std::chrono::milliseconds startTime{60000};
  // The recovery actions set at start: the service control manager starts
  // the service again this long after it failed (crashed, or stopped with a
  // status other than 0), for every failure within a day.
  std::chrono::milliseconds restartDelay{5000};
  // How often a pending start or stop moves its checkpoint on: the proof
  // that it is not hung.
  std::chrono::milliseconds checkpointEvery{1000};
  std::function<void(const std::string&)> log = [](const std::string&) {};
};

// Whether the process runs as a service of Windows' service control
// manager, or in the foreground (a console, a shell, systemd).
enum class ServiceMode { kSystemService, kForeground };

// What the program's body tells the system while it runs.
class ServiceStatus {
 public:
  virtual ~ServiceStatus() = default;
  // How the process runs: a service of Windows' service control manager
  // has no console and no standard streams.
  [[nodiscard]] virtual ServiceMode mode() const = 0;
  // The service is up (it serves, or waits for what it needs in a state
  // that can be stopped): the start is over.
  virtual void running() = 0;
};

// Runs `body` and returns the status it returns. Started by Windows' service
// control manager, the process registers as `settings.name`, sets its
// recovery actions and pre-shutdown time, reports a pending start until
// `body` calls running(), hands a stop or pre-shutdown request to `stop`
// (on another thread; it must only ask `body` to end), reports a pending
// stop until `body` returns, and then the stop with the status as the
// service's exit code. Started any other way, `body` runs in the foreground;
// on Windows a console's Ctrl+C, Ctrl+Break or close calls `stop` there.
int runAsSystemService(const SystemServiceSettings& settings,
                       const std::function<int(ServiceStatus&)>& body,
                       const std::function<void()>& stop);

}  // namespace vorlo::platform
