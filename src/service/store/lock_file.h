// One holder at a time: an exclusive lock on a file of its own that a
// process takes before it works on what the lock guards and holds until it
// ends. The installer service holds one below its root, so that two services
// never serve one root; the launcher holds one in its program's directory,
// so that two launchers never swap one program.
//
// The lock is flock(2) on a regular file created owner-only (0600), opened
// without following a link and close-on-exec, so no program the holder
// starts ever holds it; the kernel lets go of it when the holder ends in any
// way, SIGKILL included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "platform/unique_fd.h"

namespace vorlo::service {

// The lock file below the root of the service that serves it.
inline constexpr std::string_view kServiceLockName = "service.lock";

// The exit status of a program that ends because another holds its lock
// (EX_TEMPFAIL: it may be started again once the other has ended).
inline constexpr int kLockBusyStatus = 75;

// A lock taken by lockExclusively; let go when it goes away.
class HeldLock {
 public:
  explicit HeldLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  platform::UniqueFd fd_;
};

// How long to wait for a lock that another holds, and whom to tell.
struct LockWait {
  std::chrono::milliseconds bound{0};
  // Called once, when the lock is held by another and the wait begins, with
  // the holder's process id when it can be told.
  std::function<void(std::optional<pid_t>)> waiting = [](std::optional<pid_t>) {
  };
  // Asked before each pause: true ends the wait at once, as if its bound
  // had passed (the waiting program was told to stop).
  std::function<bool()> giveUp = [] { return false; };
  // The pauses between tries; tests record them instead of sleeping.
  std::reference_wrapper<Clock> clock = systemClock();
};

// Why lockExclusively returned without the lock.
struct LockRefusal {
  // Another held it for the whole wait; else the file could not be used.
  bool busy = false;
  // The holder's process id, when `busy` and it can be told.
  std::optional<pid_t> holder;
  Error error;
};

// " (pid N)" naming the holder of a lock, empty when it is not known.
std::string pidNote(std::optional<pid_t> holder);

// Takes the exclusive lock on `directory`/`name` (created 0600 when
// missing; anything but a regular file of the caller's own is refused),
// trying again for up to `wait.bound` while another holds it.
[[nodiscard]] std::expected<HeldLock, LockRefusal> lockExclusively(
    const std::filesystem::path& directory, const std::string& name,
    const LockWait& wait);

}  // namespace vorlo::service
