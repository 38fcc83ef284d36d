// Control groups (cgroup v2) for the integrations: a process placed in a
// cgroup stays in it, and so does everything it starts, whatever process
// group or session it moves to. The service finds every process of an
// integration by its cgroup and can end them all at once.
//
// The cgroups of one service live in a directory below the service's own
// cgroup named after the service's root directory, so two services on one
// machine (tests run several) keep apart, and a service that starts again
// after a crash finds the cgroups of the one before.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace vorlo::service {

// The mount point of the cgroup v2 hierarchy in a /proc/self/mountinfo
// text, nullopt when there is none.
std::optional<std::filesystem::path> cgroup2Mount(std::string_view mountinfo);

// The cgroup v2 path ("0::<path>" line) of a /proc/<pid>/cgroup text.
std::optional<std::string> unifiedCgroupPath(std::string_view cgroupText);

// The name of the directory holding the cgroups of the integrations of the
// service with the root directory `root`: the same on every run.
std::string cgroupNameFor(const std::filesystem::path& root);

// The directory holding the cgroups of the integrations of the service with
// the root directory `root`, created when missing; nullopt when the machine
// offers no writable cgroup v2 hierarchy. Where the service's cgroup offers
// the pids, memory and cpu controllers, the service moves itself (and, with
// `withParent`, the launcher that started it, when it shares its cgroup)
// into a leaf cgroup
// beside that directory, since only a cgroup without processes of its own
// can hand controllers to its children, and enables them for the
// integrations.
std::optional<std::filesystem::path> integrationCgroups(
    const std::filesystem::path& root, bool withParent = false);

// The cgroup v2 directory the service with the root `root` counts from:
// its own cgroup `path` below the hierarchy's `mount`, or the one above it
// when that is the service's leaf (a service started again by its launcher).
std::filesystem::path serviceCgroup(const std::filesystem::path& mount,
                                    std::string_view path,
                                    const std::filesystem::path& root);

// Moves the processes `movers` into the leaf cgroup `leaf` (created when
// missing) and enables what `own` offers of the pids, memory and cpu
// controllers for `own`'s children and for `base`'s. Where the kernel
// refuses (another process shares `own`), nothing is enabled and the
// integrations run without those limits.
void enableLimitControllers(const std::filesystem::path& own,
                            const std::filesystem::path& base,
                            const std::filesystem::path& leaf,
                            const std::vector<pid_t>& movers);

// Creates the cgroup `cgroup` when missing and opens its cgroup.procs for
// writing: a process that writes "0" into it joins the cgroup.
Result<platform::UniqueFd> openCgroupJoin(const std::filesystem::path& cgroup);

// The processes in `cgroup`; empty when it does not exist.
std::vector<pid_t> cgroupMembers(const std::filesystem::path& cgroup);

// Kills every process in `cgroup` (cgroup.kill, where the kernel has it;
// SIGKILL to each member otherwise).
void killCgroup(const std::filesystem::path& cgroup);

// Removes the cgroup `cgroup` when it is empty.
void removeCgroup(const std::filesystem::path& cgroup);

}  // namespace vorlo::service
