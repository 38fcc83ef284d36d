// The service program as the launcher's child on Windows, watched.
//
// The child runs in a job object of its own that ends it when the launcher
// ends in any way (KILL_ON_JOB_CLOSE), so that the service never outlives
// its launcher, as the kernel's parent-death signal does on Linux; every
// integration the service starts runs in a job of its own within it.
//
// It gets the start arguments plus "--notify-fd H" and "--stop-event E":
// H is the write end of the pipe on which it reports "ready" and
// "update <version>" lines, E an event that the launcher sets to ask it to
// stop (Windows has no signals to pass on; a console control event does
// not reach a program without the launcher's console). Its standard error
// is the launcher's, and its standard output the launcher's or, where the
// launcher has none (a service), its standard error too: the service's
// lines go where the launcher's go. Only those handles reach it, by a
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vorlo::service {

class ServiceChild {
 public:
  // Starts `program` with `arguments` and the two handles' options.
  [[nodiscard]] static Result<ServiceChild> start(
      const std::filesystem::path& program,
      const std::vector<std::string>& arguments);

  ServiceChild(ServiceChild&& other) noexcept;
  ServiceChild& operator=(ServiceChild&& other) noexcept;
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;
  // Ends the child's job, and with it the child, when it still runs.
  ~ServiceChild();

  // What the child wrote within `timeout`: the bytes, empty when nothing
  // came; nullopt once it closed its end of the pipe.
  std::optional<std::string> readNotices(std::chrono::milliseconds timeout);
  // The child's process id.
  unsigned long pid() const;
  // Asks the child to stop.
  void askToStop();
  // Ends the child at once.
  void kill();
  // Its exit status once it has ended; waits up to `bound` for that.
  std::optional<unsigned long> waitEnd(std::chrono::milliseconds bound);

 private:
  ServiceChild(void* job, void* process, void* notices, void* stop);
  void close();

  void* job_ = nullptr;
  void* process_ = nullptr;
  void* notices_ = nullptr;  // the read end of the notice pipe
  void* stop_ = nullptr;     // the event that asks it to stop
};

}  // namespace vorlo::service
