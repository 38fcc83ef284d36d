// Child processes of the service: each integration runs as a process of its
// own, the leader of a process group of its own and, where the machine
// offers cgroups, in a cgroup of its own, so that ending it reaches
// everything it started, even what left its process group.
//
// Each program leads a session of its own (and so a process group no
// other program can join), and is signalled only through what the service
// made: its cgroup, the process group of that session, or, without a
// cgroup, the user id it alone runs as; never by a process group that one
// of its processes happens to be in.
//
// Processes are started without a shell and with an environment of their
// own (kLaunchPath as PATH, HOME, LANG=C.UTF-8), nothing of the service's.
// The child gets no descriptor of the service but its standard streams:
// standard input reads /dev/null, standard output and standard error go to a
// descriptor the service gives (a pipe).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.h"
#include "service/run/confinement.h"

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
  // HOME of the program; the working directory when empty.
  std::filesystem::path home;
  // The cgroup.procs files of further cgroups the child joins (the
  // hierarchies of its limits), opened for writing. Stay the caller's.
  std::vector<int> moreCgroupProcs = {};
  // What the program sees of the machine; nullopt: what the service sees.
  std::optional<Confinement> confine = std::nullopt;
  // Told what of the confinement was left out (a device the machine lacks).
  std::function<void(const std::string&)> note = nullptr;
};

// The PATH of every program the service starts.
inline constexpr const char* kLaunchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Starts `launch.program` as the leader of a new session (and process
// group), confined as `launch.confine` asks, with a session keyring of its
// own when it runs as another user. Returns its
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
  // Without a cgroup: the user id that its processes, and no others, run
  // as; nullopt for none.
  std::optional<uid_t> user;
};

// Every live process of `scope`: the members of its process group, of its
// cgroup and those running as its user. Processes that ended but
// were not reaped are left out.
std::vector<pid_t> processesOf(const ProcessScope& scope);

// Every live process whose user id lies in `first`..`last`.
std::vector<pid_t> processesOfUsers(uid_t first, uid_t last);

// How long ending processes waits.
struct EndTimes {
  std::chrono::milliseconds grace{5000};  // from SIGTERM to SIGKILL
  std::chrono::milliseconds afterKill{1000};
};

// Ends every process that `find` reports: SIGTERM to each and to the
// process groups `groups` (those the service made), then SIGKILL to whatever
// `find` still reports once `times.grace` has passed. Returns when `find`
// reports nothing, or `times.afterKill` after SIGKILL. Our own children among
// them are reaped.
void endProcesses(const std::function<std::vector<pid_t>()>& find,
                  const EndTimes& times, const std::vector<pid_t>& groups = {});

// Ends every process of `scope` as endProcesses() does.
void endScope(const ProcessScope& scope, const EndTimes& times);

}  // namespace vorlo::service
