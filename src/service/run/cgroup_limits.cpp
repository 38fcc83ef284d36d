#include "service/run/cgroup_limits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "common/format.h"
#include "service/run/cgroup.h"
#include "service/store/durable_file.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view nameOf(int controller) {
  switch (controller) {
    case 0:
      return "pids";
    case 1:
      return "memory";
    default:
      return "cpu";
  }
}

// Writes `text` to the control file `file`.
Status writeControl(const fs::path& file, const std::string& text) {
  const platform::UniqueFd out(
      ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!out || ::write(out.get(), text.data(), text.size()) !=
                  static_cast<ssize_t>(text.size())) {
    return fail(pathError("writing " + text + " to", file));
  }
  return {};
}

bool hasWord(std::string_view text, std::string_view word) {
  std::istringstream words{std::string(text)};
  for (std::string item; words >> item;) {
    if (item == word) return true;
  }
  return false;
}

// The mount point of the v1 hierarchy holding `controller` and the
// service's path in it; nullopt when there is none.
std::optional<fs::path> v1Cgroup(std::string_view mountinfo,
                                 std::string_view ownCgroups,
                                 std::string_view controller) {
  std::optional<fs::path> mount;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    std::string source;
    std::string options;
    after >> type >> source >> options;
    if (type != "cgroup") continue;
    std::replace(options.begin(), options.end(), ',', ' ');
    if (!hasWord(options, controller)) continue;
    std::istringstream before(line.substr(0, separator));
    std::string skip;
    std::string root;
    std::string point;
    before >> skip >> skip >> skip >> root >> point;
    if (root == "/" && point.find('\\') == std::string::npos) {
      mount = fs::path(point);
      break;
    }
  }
  if (!mount) return std::nullopt;
  std::istringstream own{std::string(ownCgroups)};
  for (std::string line; std::getline(own, line);) {
    // "id:controller,controller:path"
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::replace(controllers.begin(), controllers.end(), ',', ' ');
    if (hasWord(controllers, controller)) {
      return *mount / fs::path(line.substr(second + 1)).relative_path();
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t flatKey(std::string_view text, std::string_view key) {
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > key.size() && line.starts_with(key) &&
        line[key.size()] == ' ') {
      std::uint64_t value = 0;
      const char* begin = line.data() + key.size() + 1;
      std::from_chars(begin, line.data() + line.size(), value);
      return value;
    }
  }
  return 0;
}

std::uint64_t sharesForWeight(std::uint64_t weight) {
  return std::max<std::uint64_t>(2, weight * 1024 / 100);
}

void CgroupLimits::open(const fs::path& root,
                        const std::optional<fs::path>& unified,
                        std::string_view mountinfo, std::string_view ownCgroups,
                        const std::function<void(const std::string&)>& note) {
  hierarchies_.clear();
  std::vector<Controller> missing;
  Hierarchy v2{unified.value_or(fs::path()), true, {}};
  const std::string enabled =
      unified ? readWholeFile(*unified / "cgroup.subtree_control").value_or("")
              : std::string();
  for (int i = 0; i < 3; ++i) {
    const auto controller = static_cast<Controller>(i);
    if (hasWord(enabled, nameOf(i))) {
      v2.controllers.push_back(controller);
      continue;
    }
    const auto own = v1Cgroup(mountinfo, ownCgroups, nameOf(i));
    if (!own) {
      missing.push_back(controller);
      continue;
    }
    const fs::path base = *own / cgroupNameFor(root);
    if ((::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) ||
        ::access((base / "cgroup.procs").c_str(), W_OK) != 0) {
      note("the cgroup " + base.string() + " cannot be made: " +
           std::string(nameOf(i)) + " limits are not set");
      continue;
    }
    hierarchies_.push_back(Hierarchy{base, false, {controller}});
  }
  if (!v2.controllers.empty()) hierarchies_.push_back(v2);
  for (const Controller controller : missing) {
    note("no " + std::string(nameOf(static_cast<int>(controller))) +
         " controller: integrations run without that limit");
  }
}

Result<std::vector<platform::UniqueFd>> CgroupLimits::apply(
    const std::string& name, const ResourceLimits& limits) {
  std::vector<platform::UniqueFd> joins;
  for (const Hierarchy& hierarchy : hierarchies_) {
    const fs::path cgroup = hierarchy.base / name;
    if (::mkdir(cgroup.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(pathError("creating the cgroup", cgroup));
    }
    for (const Controller controller : hierarchy.controllers) {
      std::vector<std::pair<std::string, std::string>> writes;
      const bool v2 = hierarchy.unified;
      switch (controller) {
        case Controller::kPids:
          writes = {{"pids.max", std::to_string(limits.pidsMax)}};
          break;
        case Controller::kMemory:
          writes = {{v2 ? "memory.max" : "memory.limit_in_bytes",
                     std::to_string(limits.memoryMax)}};
          break;
        case Controller::kCpu:
          writes = {v2 ? std::pair{std::string("cpu.weight"),
                                   std::to_string(limits.cpuWeight)}
                       : std::pair{std::string("cpu.shares"),
                                   std::to_string(
                                       sharesForWeight(limits.cpuWeight))}};
          break;
      }
      for (const auto& [file, value] : writes) {
        if (auto written = writeControl(cgroup / file, value); !written) {
          return fail(written.error());
        }
      }
      if (controller == Controller::kMemory) {
        // Swap would let a hog slow the whole till instead of ending: the
        // limit covers memory and swap together. Where the kernel keeps no
        // account of swap the files are missing.
        if (v2) {
          (void)writeControl(cgroup / "memory.swap.max", "0");
          (void)writeControl(cgroup / "memory.oom.group", "1");
        } else if (fs::exists(cgroup / "memory.memsw.limit_in_bytes")) {
          (void)writeControl(cgroup / "memory.memsw.limit_in_bytes",
                             std::to_string(limits.memoryMax));
        }
      }
    }
    if (!hierarchy.unified) {
      auto join = openCgroupJoin(cgroup);
      if (!join) return fail(join.error());
      joins.push_back(std::move(*join));
    }
  }
  const auto [refusals, kills] = counts(name);
  const std::lock_guard lock(mutex_);
  seen_[name] = Seen{limits, refusals, kills};
  return joins;
}

std::pair<std::uint64_t, std::uint64_t> CgroupLimits::counts(
    const std::string& name) {
  std::uint64_t refusals = 0;
  std::uint64_t kills = 0;
  for (const Hierarchy& hierarchy : hierarchies_) {
    const fs::path cgroup = hierarchy.base / name;
    for (const Controller controller : hierarchy.controllers) {
      if (controller == Controller::kPids) {
        refusals +=
            flatKey(readWholeFile(cgroup / "pids.events").value_or(""), "max");
      } else if (controller == Controller::kMemory) {
        kills += flatKey(
            readWholeFile(cgroup / (hierarchy.unified ? "memory.events"
                                                      : "memory.oom_control"))
                .value_or(""),
            "oom_kill");
      }
    }
  }
  return {refusals, kills};
}

std::optional<std::string> CgroupLimits::reached(const std::string& name) {
  if (hierarchies_.empty()) return std::nullopt;
  const auto [refusals, kills] = counts(name);
  const std::lock_guard lock(mutex_);
  const auto found = seen_.find(name);
  if (found == seen_.end()) return std::nullopt;
  Seen& seen = found->second;
  std::optional<std::string> what;
  if (kills > seen.memoryKills) {
    what = "its memory limit of " + std::to_string(seen.limits.memoryMax) +
           " bytes";
  } else if (refusals > seen.taskRefusals) {
    what = "its limit of " + std::to_string(seen.limits.pidsMax) + " tasks";
  }
  seen.taskRefusals = std::max(seen.taskRefusals, refusals);
  seen.memoryKills = std::max(seen.memoryKills, kills);
  return what;
}

void CgroupLimits::kill(const std::string& name) {
  for (const Hierarchy& hierarchy : hierarchies_) {
    if (hierarchy.unified) continue;
    // A task that forks while being killed adds a member: look again until
    // none is left (each round kills all there are; the task limit bounds
    // how many can come).
    for (int round = 0; round < 100; ++round) {
      const auto members = cgroupMembers(hierarchy.base / name);
      if (members.empty()) break;
      for (const pid_t pid : members) ::kill(pid, SIGKILL);
      ::usleep(1000);
    }
  }
}

void CgroupLimits::remove(const std::string& name) {
  for (const Hierarchy& hierarchy : hierarchies_) {
    if (!hierarchy.unified) removeCgroup(hierarchy.base / name);
  }
  const std::lock_guard lock(mutex_);
  seen_.erase(name);
}

void CgroupLimits::removeAll() {
  for (const Hierarchy& hierarchy : hierarchies_) {
    if (hierarchy.unified) continue;
    std::error_code ec;
    for (fs::directory_iterator it(hierarchy.base, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_directory(ec)) removeCgroup(it->path());
    }
    removeCgroup(hierarchy.base);
  }
}

}  // namespace vorlo::service
