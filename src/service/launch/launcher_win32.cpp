// The launcher on Windows: it holds launcher.lock in the program's folder,
// runs the service as a ServiceChild, reads its notices and passes a stop
// on through the child's stop event. A staged build the service asks for
// is applied once the service and everything in its job have ended (a
// running program's file cannot be replaced here), and tried as on POSIX
// (launcher_update.h). The service runs as the launcher's own account: no
// user is switched to.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "service/launch/launcher.h"
#include "service/launch/launcher_stop.h"
#include "service/launch/launcher_update.h"
#include "service/launch/launcher_wait.h"
#include "service/launch/self_update.h"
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
  bool settled = false;   // it ran the settling time after "ready"
  bool timedOut = false;  // ended for not reporting "ready" in time
  std::string updateTo;
  unsigned long status = 1;
};

// How long one run of a newly swapped-in program is watched: it must report
// "ready" by `readyBy` and then keep running for `settle`.
struct Trial {
  std::chrono::steady_clock::time_point readyBy;
  milliseconds settle{0};
};

// The notices of one child, line by line.
class NoticeLines {
 public:
  NoticeLines(RunOutcome& outcome, const std::function<void()>& onReady)
      : outcome_(outcome), onReady_(onReady) {}

  void take(const std::string& text) {
    pending_ += text;
    for (auto end = pending_.find('\n'); end != std::string::npos;
         end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line == "ready") {
        if (!outcome_.ready) onReady_();
        outcome_.ready = true;
      } else if (line.starts_with("update ")) {
        outcome_.updateTo = line.substr(7);
      }
    }
    if (pending_.size() > kMaxNoticeBytes) pending_.clear();
  }

 private:
  RunOutcome& outcome_;
  const std::function<void()>& onReady_;
  std::string pending_;
};

// Reads notices until the child ends, and what it wrote before it ended.
// On a `trial`, a child that has not reported "ready" in time is ended, and
// `onSettled` is called once it has run the settling time after "ready".
RunOutcome watch(ServiceChild& child, const std::optional<Trial>& trial,
                 const std::function<void()>& onReady,
                 const std::function<void()>& onSettled) {
  RunOutcome outcome;
  NoticeLines notices(outcome, onReady);
  std::optional<std::chrono::steady_clock::time_point> settledAt;
  bool asked = false;
  bool open = true;
  // What the pipe still holds once the child has ended: the lines written
  // just before its end.
  const auto drain = [&] {
    while (open) {
      const std::optional<std::string> got = child.readNotices(milliseconds(0));
      if (!got || got->empty()) return;
      notices.take(*got);
    }
  };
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
        notices.take(*got);
      }
    }
    const auto ended = child.waitEnd(open ? milliseconds(0) : kWatchStep);
    if (ended) {
      drain();
      outcome.status = *ended;
      return outcome;
    }
    if (!trial || outcome.settled) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!outcome.ready && now >= trial->readyBy) {
      child.kill();
      outcome.status = child.waitEnd(milliseconds(INFINITE)).value_or(1);
      outcome.timedOut = true;
      // A "ready" that came too late changes nothing: it was not in time.
      return outcome;
    }
    if (outcome.ready && !settledAt) settledAt = now + trial->settle;
    if (settledAt && now >= *settledAt) {
      outcome.settled = true;
      onSettled();
    }
  }
}

// True when the child ended before "ready" because another service serves
// its root.
bool rootBusy(const RunOutcome& outcome) {
  return !outcome.ready && outcome.status == kLockBusyStatus;
}

}  // namespace

void requestLauncherStop() { stopRequested = true; }

void stopLauncher() { requestLauncherStop(); }

int runLauncher(const LauncherSettings& settings) {
  ::SetConsoleCtrlHandler(passConsoleStopOn, TRUE);
  const std::string program = platform::pathToUtf8(settings.program);
  if (!settings.packaged.empty()) {
    // The launcher's own folder, made on the first start.
    std::error_code ec;
    std::filesystem::create_directories(settings.program.parent_path(), ec);
    if (ec) {
      settings.log("cannot create " +
                   platform::pathToUtf8(settings.program.parent_path()) + ": " +
                   ec.message());
      return 1;
    }
  }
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
  const ProgramFiles files(settings.program);
  settleAtStart(settings, files, std::nullopt);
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
  const auto stopping = [] { return stopRequested.load(); };
  bool again = false;
  while (true) {
    // A stop that came while the launcher applied an update or went back
    // starts no service.
    if (again && stopRequested) {
      settings.log("stopped before installer-service started");
      return 0;
    }
    again = true;
    const bool onTrial = swapPending(files);
    const std::string trialVersion = onTrial ? pendingVersion(files) : "";
    RunOutcome outcome;
    {
      auto child = ServiceChild::start(settings.program, settings.arguments);
      if (!child) {
        settings.log("cannot start " + program + ": " +
                     child.error().message());
        return 1;
      }
      std::optional<Trial> trial;
      if (onTrial) {
        trial = Trial{std::chrono::steady_clock::now() + settings.readyTimeout,
                      settings.settleTime};
      }
      outcome = watch(*child, trial, serving, [&] {
        confirmSwap(files);
        settings.log("installer-service updated to " + trialVersion);
      });
      // Whatever the service left in its job ends (and the job with the
      // child) before its program's file is renamed.
      child->kill();
      (void)child->waitEnd(milliseconds(INFINITE));
    }
    const int status = static_cast<int>(outcome.status);
    if (onTrial && !outcome.settled) {
      const TrialRun run{.ready = outcome.ready,
                         .timedOut = outcome.timedOut,
                         .endedWell = outcome.status == 0,
                         .rootBusy = rootBusy(outcome),
                         .fromOutside = stopRequested.load()};
      switch (endTrial(settings, files, trialVersion, run)) {
        case TrialEnd::kKept:
          break;
        case TrialEnd::kRolledBack:
          if (stopRequested) return status;
          continue;  // the previous program serves again
        case TrialEnd::kStuck:
          return 1;
      }
    }
    if (stopRequested) return status;
    if (!outcome.updateTo.empty() && status == 0) {
      settings.log("applying installer update " + outcome.updateTo);
      if (auto applied = applyStagedBuild(settings, files, outcome.updateTo,
                                          std::nullopt, stopping);
          !applied) {
        settings.log("installer update " + outcome.updateTo +
                     " not applied: " + applied.error().message() +
                     "; the current program goes on serving");
      }
      if (stopRequested) return 0;
      continue;
    }
    if (rootBusy(outcome)) {
      settings.log(
          "installer-service did not start: another installer service "
          "serves its root");
    }
    return status;
  }
}

}  // namespace vorlo::service
