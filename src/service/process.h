// Child processes of the service: each integration runs as a process of its
// own in a process group of its own, so that stopping it reaches everything
// it started.
//
// Processes are started without a shell. The child gets no descriptor of the
// service but its standard streams: standard input reads /dev/null, standard
// output and standard error go to a descriptor the service gives (a pipe).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "common/error.h"

namespace vorlo::service {

struct LaunchRequest {
  std::filesystem::path program;     // run directly, with no arguments
  std::filesystem::path workingDir;  // the child's current directory
  int output = -1;                   // stdout and stderr; stays the caller's
};

// Starts `launch.program` as the leader of a new process group. Returns its
// process id (which is also the group id). Fails when the program cannot be
// executed, with the system's reason.
[[nodiscard]] Result<pid_t> launchProcess(const LaunchRequest& launch);

// True while the process `pid` runs. A child of this process that has ended
// is reaped here. A process that is not our child (one left behind by an
// earlier run of the service) is looked up by its id.
bool processRunning(pid_t pid);

// Ends the process group `pid`: SIGTERM to the whole group, then SIGKILL once
// `grace` has passed with any member still alive. Returns when the leader has
// ended (reaped when it is our child) and the group is empty, or after one
// more second past SIGKILL.
void stopProcessGroup(pid_t pid, std::chrono::milliseconds grace);

// The current directory of the running process `pid`, empty when unknown.
std::filesystem::path processDirectory(pid_t pid);

}  // namespace vorlo::service
