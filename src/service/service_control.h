// How the service is asked to stop, and how it tells its launcher what it
// does.
//
// On POSIX a stop is SIGTERM or SIGINT. The signals are blocked in every
// thread and taken by the one that waits; SIGUSR1, which the service sends
// itself once its reply to an "update" that staged a newer build is out,
// hands that build to the launcher, and SIGUSR2 releases the waiting
// thread once serving has ended on its own. The launcher's pipe is the
// descriptor of --notify-fd.
// On Windows, which has no signals to pass on, a stop is the event of
// --stop-event that the launcher sets (or Ctrl+C or Ctrl+Break at a
// console); the hand-over and the release are events of the service's own,
// and the launcher's pipe is the handle of --notify-fd.
// Neither the pipe nor the event reaches the integrations the service
// starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace vorlo::service {

// What ended a wait.
struct StopRequest {
  enum class Cause {
    kStop,      // the service is asked to end
    kUpdate,    // the staged update goes to the launcher
    kReleased,  // serving ended on its own
  };
  Cause cause = Cause::kStop;
  // What asked for the stop, for the log: "signal Terminated", "the
  // launcher's request".
  std::string by;
};

class ServiceControl {
 public:
  // Takes the stop requests of the process, with the launcher's pipe
  // `notify` and stop event `stopEvent` when it has a launcher. Call before
  // any other thread starts: on POSIX the threads started later inherit the
  // blocked signals. Fails when the pipe or the event cannot be used.
  [[nodiscard]] static Result<ServiceControl> take(
      std::optional<std::uintptr_t> notify,
      std::optional<std::uintptr_t> stopEvent);

  ServiceControl(ServiceControl&& other) noexcept;
  ServiceControl& operator=(ServiceControl&& other) noexcept;
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;
  ~ServiceControl();

  // True when a stop has been asked for and no wait() has taken it yet.
  bool stopPending() const;
  // Waits for a stop, the hand-over of an update or release().
  StopRequest wait();
  // Ends wait() with kReleased; also before it began.
  void release();
  // Asks for the staged update to be handed to the launcher: wait() ends
  // with kUpdate. Callable from any thread.
  void requestUpdate();
  // True when the service has a launcher to report to.
  bool launched() const;
  // Sends `notice` as one line to the launcher; nothing when there is none.
  [[nodiscard]] Status notify(const std::string& notice);

  struct State;

 private:
  explicit ServiceControl(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorlo::service
