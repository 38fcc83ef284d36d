// The limits of the integrations' cgroups: pids.max, memory.max and
// cpu.weight on cgroup v2, where the service enabled those controllers
// below its own cgroup, or their counterparts in the cgroup v1 hierarchies
// of the pids, memory and cpu controllers, wherever the machine mounts them.
// A limit an integration ran into is reported, so that it can be ended
// whole (on v2 the kernel also ends it whole when it runs out of memory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"
#include "service/run/resource_limits.h"

namespace vorlo::service {

class CgroupLimits {
 public:
  // Finds where the limits of the service with the root `root` can be set:
  // `unified` is its integrations' cgroup v2 directory (integrationCgroups(),
  // nullopt when there is none); cgroup v1 hierarchies serve the controllers
  // v2 does not. `mountinfo` and `ownCgroups` are the texts of
  // /proc/self/mountinfo and /proc/self/cgroup. Tells `note` what is
  // missing.
  void open(const std::filesystem::path& root,
            const std::optional<std::filesystem::path>& unified,
            std::string_view mountinfo, std::string_view ownCgroups,
            const std::function<void(const std::string&)>& note);

  // Whether any limit can be set.
  bool any() const { return !hierarchies_.empty(); }

  // Creates the cgroups of `name` and writes `limits` into them. Returns
  // the cgroup.procs files of those the child must join itself (the v1
  // ones; the v2 cgroup is the integration's own, which it joins anyway).
  [[nodiscard]] Result<std::vector<platform::UniqueFd>> apply(
      const std::string& name, const ResourceLimits& limits);

  // The limit `name` ran into since apply() or the last call ("its limit of
  // 512 tasks"); nullopt when none.
  std::optional<std::string> reached(const std::string& name);

  // Kills the processes of `name` found in the v1 hierarchies.
  void kill(const std::string& name);

  // Removes the cgroups of `name` / of every integration where empty.
  void remove(const std::string& name);
  void removeAll();

 private:
  enum class Controller { kPids, kMemory, kCpu };
  struct Hierarchy {
    std::filesystem::path base;  // the integrations' cgroups are below it
    bool unified = false;
    std::vector<Controller> controllers;
  };
  struct Seen {
    ResourceLimits limits;
    std::uint64_t taskRefusals = 0;
    std::uint64_t memoryKills = 0;
  };
  // How often `name` ran into its task and memory limits so far.
  std::pair<std::uint64_t, std::uint64_t> counts(const std::string& name);

  std::vector<Hierarchy> hierarchies_;
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
};

// The value of the key `key` in a flat-keyed cgroup file ("max 3\n"); 0
// when it is not there.
std::uint64_t flatKey(std::string_view text, std::string_view key);

// cpu.shares of cgroup v1 for a cpu.weight of cgroup v2 (100 is 1024).
std::uint64_t sharesForWeight(std::uint64_t weight);

}  // namespace vorlo::service
