// Child processes of the service: each integration runs as a process of its
// own, the leader of a process group of its own and, where the machine
// offers cgroups, in a cgroup of its own, so that ending it reaches
// everything it started, even what left its process group.
//
// Processes are started without a shell. The child gets no descriptor of the
// service but its standard streams: standard input reads /dev/null, standard
// output and standard error go to a descriptor the service gives (a pipe).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.h"

namespace vorlo::service {

// The user a child runs as: the service switches to it before the program
// runs, with no supplementary groups.
struct RunAs {
  uid_t user = 0;
  gid_t group = 0;
};

struct LaunchRequest {
  std::filesystem::path program;     // run directly, with no arguments
  std::filesystem::path workingDir;  // the child's current directory
  int output = -1;                   // stdout and stderr; stays the caller's
  // The cgroup.procs file of the cgroup the child joins before the program
  // runs, opened for writing; -1 for none. Stays the caller's.
  int cgroupProcs = -1;
  std::optional<RunAs> runAs;  // nullopt: the service's own user
};

// Starts `launch.program` as the leader of a new process group. Returns its
// process id (which is also the group id) once the program runs. Fails when
// the program cannot be executed or a step before it fails, with the
// system's reason; then nothing of it runs.
[[nodiscard]] Result<pid_t> launchProcess(const LaunchRequest& launch);

// True while the process `pid` runs. A child of this process that has ended
// is reaped here. A process that is not our child (one left behind by an
// earlier run of the service) is looked up by its id.
bool processRunning(pid_t pid);

// Where the processes of one integration are.
struct ProcessScope {
  pid_t group = 0;               // its process group; 0 for none
  std::filesystem::path cgroup;  // its cgroup directory; empty for none
  // Without a cgroup: the directory its processes work in (or below);
  // empty for none.
  std::filesystem::path directory;
};

// Every live process of `scope`: the members of its process group, of its
// cgroup and those working below its directory. Processes that ended but
// were not reaped are left out.
std::vector<pid_t> processesOf(const ProcessScope& scope);

// Every live process whose current directory is `directory` or below it.
std::vector<pid_t> processesBelow(const std::filesystem::path& directory);

// How long ending processes waits.
struct EndTimes {
  std::chrono::milliseconds grace{5000};  // from SIGTERM to SIGKILL
  std::chrono::milliseconds afterKill{1000};
};

// Ends every process that `find` reports: SIGTERM to each (and to its
// process group), then SIGKILL to whatever `find` still reports once
// `times.grace` has passed. Returns when `find` reports nothing, or
// `times.afterKill` after SIGKILL. Our own children among them are reaped.
void endProcesses(const std::function<std::vector<pid_t>()>& find,
                  const EndTimes& times);

// The current directory of the running process `pid`, empty when unknown.
std::filesystem::path processDirectory(pid_t pid);

// Ends every process of `scope` as endProcesses() does.
void endScope(const ProcessScope& scope, const EndTimes& times);

}  // namespace vorlo::service
