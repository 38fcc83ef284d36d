// The launcher on Windows: it holds launcher.lock in the program's folder,
// runs the service as a ServiceChild, reads its notices and passes a stop
// on through the child's stop event. Applying a staged build of the service
// is not done on this system yet: a service that asks for one is started
// again as it is, and the launcher says so.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "service/launch/launcher.h"
#include "service/launch/launcher_stop.h"
#include "service/launch/launcher_wait.h"
#include "service/launch/service_child.h"
#include "service/store/lock_file.h"

namespace vorlo::service {
namespace {

using std::chrono::milliseconds;

constexpr const char* kLauncherLockName = "launcher.lock";
constexpr std::size_t kMaxNoticeBytes = 4096;
// How often the watch looks at the stop request and the child's end.
constexpr milliseconds kWatchStep{100};

std::atomic<bool> stopRequested{false};

BOOL WINAPI passConsoleStopOn(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ||
      event == CTRL_CLOSE_EVENT) {
    requestLauncherStop();
    return TRUE;
  }
  return FALSE;
}

// What one run of the service reported and how it ended.
struct RunOutcome {
  bool ready = false;
  std::string updateTo;
  unsigned long status = 1;
};

RunOutcome watch(ServiceChild& child, const std::function<void()>& onReady) {
  RunOutcome outcome;
  std::string pending;
  bool asked = false;
  bool open = true;
  while (true) {
    if (stopRequested && !asked) {
      child.askToStop();
      asked = true;
    }
    if (open) {
      const std::optional<std::string> got = child.readNotices(kWatchStep);
      if (!got) {
        open = false;
      } else {
        pending += *got;
        for (auto end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n')) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (line == "ready") {
            if (!outcome.ready) onReady();
            outcome.ready = true;
          } else if (line.starts_with("update ")) {
            outcome.updateTo = line.substr(7);
          }
        }
        if (pending.size() > kMaxNoticeBytes) pending.clear();
      }
    }
    const auto ended = child.waitEnd(open ? milliseconds(0) : kWatchStep);
    if (ended) {
      outcome.status = *ended;
      return outcome;
    }
  }
}

}  // namespace

void requestLauncherStop() { stopRequested = true; }

void stopLauncher() { requestLauncherStop(); }

int runLauncher(const LauncherSettings& settings) {
  ::SetConsoleCtrlHandler(passConsoleStopOn, TRUE);
  const std::string program = platform::pathToUtf8(settings.program);
  const LockWait wait{
      .bound = settings.lockWait,
      .waiting =
          [&](std::optional<pid_t>) {
            settings.log("waiting for the launcher that runs " + program);
          },
      .giveUp = [] { return stopRequested.load(); }};
  const auto lock =
      lockExclusively(settings.program.parent_path(), kLauncherLockName, wait);
  if (!lock) {
    if (!lock.error().busy) {
      settings.log("cannot lock the program's directory (" +
                   lock.error().error.message() + ")");
      return 1;
    }
    if (stopRequested) {
      settings.log("stopped while waiting for " + program);
      return 0;
    }
    settings.log("another launcher runs " + program + "; not starting");
    return kLockBusyStatus;
  }
  bool served = false;
  const auto serving = [&] {
    if (!served) settings.serving();
    served = true;
  };
  if (!waitForFiles(
          settings, [] { return stopRequested.load(); }, serving)) {
    settings.log("stopped while waiting");
    return 0;
  }
  while (true) {
    auto child = ServiceChild::start(settings.program, settings.arguments);
    if (!child) {
      settings.log("cannot start " + program + ": " + child.error().message());
      return 1;
    }
    const RunOutcome outcome = watch(*child, serving);
    const int status = static_cast<int>(outcome.status);
    if (stopRequested) return status;
    if (!outcome.updateTo.empty() && status == 0) {
      settings.log("installer update " + outcome.updateTo +
                   " not applied: updates of the service are not applied on "
                   "this system; the current program goes on serving");
      continue;
    }
    if (!outcome.ready && status == kLockBusyStatus) {
      settings.log(
          "installer-service did not start: another installer service "
          "serves its root");
    }
    return status;
  }
}

}  // namespace vorlo::service
