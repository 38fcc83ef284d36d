// Supervision: integrations that end on their own while meant to run are
// started again after a growing delay; stopAll() at shutdown.
#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/scope_exit.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "service/core/installer_service.h"
#include "service/core/internals.h"
#include "service/launch/self_update.h"
#include "service/store/durable_file.h"
#include "service/store/json_checks.h"
#include "service/store/manifest.h"
#include "service/store/names.h"

namespace vorlo::service {

namespace fs = std::filesystem;

std::chrono::milliseconds nextRestartDelay(const RestartPolicy& policy,
                                           std::chrono::milliseconds previous,
                                           std::chrono::milliseconds ran) {
  if (previous.count() <= 0 || ran >= policy.resetAfter) return policy.first;
  return std::min(previous * 2, policy.longest);
}

void InstallerService::startSupervising(std::chrono::milliseconds period) {
  if (supervision_.joinable()) return;
  supervisionStopping_ = false;
  supervision_ = std::thread([this, period] {
    std::unique_lock lock(supervisionMutex_);
    while (!supervisionWake_.wait_for(
        lock, period, [this] { return supervisionStopping_; })) {
      lock.unlock();
      supervise();
      lock.lock();
    }
  });
}

void InstallerService::supervise() {
  std::unique_lock lock(mutex_);
  const SteadyTime now = settings_.clock.get().monotonic();
  bool changed = false;
  // Programs that ended but left processes behind: those end before the
  // program starts again.
  std::vector<std::string> leftBehind;
  std::vector<ProgramOf> leftPrograms;
  // Programs whose delay has passed.
  std::vector<std::string> due;
  for (auto& [name, installed] : installed_) {
    if (!installed.running || busy_.contains(name)) continue;
    if (!installed.restartAt) {
      if (const auto reached = host_.limitReached(name)) {
        // One that ran into a limit is ended whole.
        settings_.note(label(name, installed.version) + " reached " + *reached +
                       "; ending it");
        host_.endWhole(name, installed.pid);
      }
      if (host_.programRunning(name, installed.pid)) continue;
      const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
          now - installed.startedAt);
      if (host_.processesLeft(name, installed.pid)) {
        leftBehind.push_back(name);
        leftPrograms.push_back(ProgramOf{name, installed.pid});
      }
      installed.pid = 0;
      installed.lastDelay =
          nextRestartDelay(settings_.restart, installed.lastDelay, ran);
      installed.restartAt = now + installed.lastDelay;
      settings_.note(label(name, installed.version) +
                     " ended on its own; starting it again in " +
                     std::to_string(installed.lastDelay.count()) + " ms");
      changed = true;
      continue;
    }
    if (now < *installed.restartAt) continue;
    due.push_back(name);
    changed = true;
  }
  // Both are marked busy, so that requests for them wait, while their
  // processes end or their files are checked without the lock.
  std::vector<std::string> claimed = leftBehind;
  claimed.insert(claimed.end(), due.begin(), due.end());
  if (!claimed.empty()) {
    busy_.insert(claimed.begin(), claimed.end());
    if (!leftBehind.empty()) endUnlocked(leftPrograms);
    for (const std::string& name : due) restart(name, installed_[name], now);
    for (const std::string& name : claimed) busy_.erase(name);
    busyWake_.notify_all();
  }
  // A record that could not be written before (a full disk) is written
  // again at every round until it is.
  if (changed || stateBehind_) (void)saveState();
}

void InstallerService::restart(const std::string& name, Installed& installed,
                               SteadyTime now) {
  ++installed.restarts;
  const auto delay = installed.lastDelay;
  if (auto started = startProcess(name, installed); !started) {
    // Tried again after a longer delay, as if it had ended at once.
    installed.lastDelay = nextRestartDelay(settings_.restart, delay,
                                           std::chrono::milliseconds(0));
    installed.restartAt = now + installed.lastDelay;
    settings_.note("starting " + label(name, installed.version) +
                   " again failed: " + started.error().message());
    return;
  }
  // The delay keeps growing until the program has run long enough.
  installed.lastDelay = delay;
  settings_.note("started " + label(name, installed.version) +
                 " again, process " + std::to_string(installed.pid));
}

void InstallerService::stopAll() {
  {
    std::lock_guard lock(supervisionMutex_);
    supervisionStopping_ = true;
  }
  supervisionWake_.notify_all();
  if (supervision_.joinable()) supervision_.join();
  std::unique_lock lock(mutex_);
  // Requests still being handled finish first.
  busyWake_.wait(lock, [this] { return busy_.empty(); });
  std::vector<ProgramOf> programs;
  for (auto& [name, installed] : installed_) {
    if (installed.pid > 0) {
      settings_.note("stopping " + label(name, installed.version));
    }
    programs.push_back(ProgramOf{name, installed.pid});
    installed.pid = 0;
    installed.restartAt.reset();
    installed.lastDelay = std::chrono::milliseconds(0);
  }
  // All at once: one grace period for the lot.
  endUnlocked(programs);
  (void)saveState();
}

}  // namespace vorlo::service
