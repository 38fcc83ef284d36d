#include "service/run/cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <sstream>

#include "common/format.h"
#include "service/store/durable_file.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

// Writes `text` to the cgroup control file `file`; false when it cannot.
bool writeControl(const fs::path& file, std::string_view text) {
  const platform::UniqueFd out(
      ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  return out && ::write(out.get(), text.data(), text.size()) ==
                    static_cast<ssize_t>(text.size());
}

}  // namespace

std::optional<fs::path> cgroup2Mount(std::string_view mountinfo) {
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    // "id parent major:minor root mount-point options [optional...] - type
    // source super-options"
    const auto separator = line.find(" - ");
    // The number of optional fields varies, so the type is found from the separator. "36 25 0:31 /
    // /sys/fs/cgroup rw - cgroup2 cgroup2 rw" gives /sys/fs/cgroup.
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream before(line.substr(0, separator));
    std::string id;
    std::string parent;
    std::string device;
    std::string root;
    std::string mountPoint;
    before >> id >> parent >> device >> root >> mountPoint;
    // A mount point with a space or another unusual byte is escaped as
    // "\040": not one this code expects.
    if (mountPoint.empty() || mountPoint.find('\\') != std::string::npos) {
      continue;
    }
    return fs::path(mountPoint);
  }
  return std::nullopt;
}

std::optional<std::string> unifiedCgroupPath(std::string_view cgroupText) {
  std::istringstream lines{std::string(cgroupText)};
  for (std::string line; std::getline(lines, line);) {
    // Keeps the slash: "0::/a/b" gives "/a/b".
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return std::nullopt;
}

std::string cgroupNameFor(const fs::path& root) {
  // The root's name is hashed into one path element; the hash is stable
  // across runs (FNV-1a), unlike std::hash.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : root.string()) {
    hash = (hash ^ c) * 1099511628211ULL;
  }
  char name[32];
  std::snprintf(name, sizeof name, "vorlo-%016llx",
                static_cast<unsigned long long>(hash));
  return name;
}

void enableLimitControllers(const fs::path& own, const fs::path& base,
                            const fs::path& leaf,
                            const std::vector<pid_t>& movers) {
  const auto offered = readWholeFile(own / "cgroup.controllers");
  if (!offered) return;
  std::string wanted;
  std::istringstream words(*offered);
  for (std::string word; words >> word;) {
    if (word == "pids" || word == "memory" || word == "cpu") {
      wanted += (wanted.empty() ? "+" : " +") + word;
    }
  }
  if (wanted.empty()) return;
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return;
  for (const pid_t pid : movers) {
    writeControl(leaf / "cgroup.procs", std::to_string(pid));
  }
  writeControl(own / "cgroup.subtree_control", wanted);
  writeControl(base / "cgroup.subtree_control", wanted);
}

fs::path serviceCgroup(const fs::path& mount, std::string_view path,
                       const fs::path& root) {
  const fs::path below = fs::path(path).relative_path();
  fs::path own = below.empty() ? mount : mount / below;
  // A service started again from within its leaf (by its launcher) counts
  // from the cgroup above it, as the first did.
  if (own.filename() == cgroupNameFor(root) + ".service") {
    own = own.parent_path();
  }
  return own;
}

std::optional<fs::path> integrationCgroups(const fs::path& root,
                                           bool withParent) {
  auto mountinfo = readWholeFile("/proc/self/mountinfo");
  auto self = readWholeFile("/proc/self/cgroup");
  if (!mountinfo || !self) return std::nullopt;
  const auto mount = cgroup2Mount(*mountinfo);
  const auto path = unifiedCgroupPath(*self);
  if (!mount || !path) return std::nullopt;
  const fs::path own = serviceCgroup(*mount, *path, root);
  const fs::path base = own / cgroupNameFor(root);
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  if (::access((base / "cgroup.procs").c_str(), W_OK) != 0) {
    return std::nullopt;
  }
  std::vector<pid_t> movers;
  const auto parent = unifiedCgroupPath(
      readWholeFile("/proc/" + std::to_string(::getppid()) + "/cgroup")
          .value_or(std::string()));
  if (withParent && parent && *parent == *path) movers.push_back(::getppid());
  movers.push_back(::getpid());
  enableLimitControllers(own, base, own / (cgroupNameFor(root) + ".service"),
                         movers);
  return base;
}

Result<platform::UniqueFd> openCgroupJoin(const fs::path& cgroup) {
  if (::mkdir(cgroup.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(pathError("creating the cgroup", cgroup));
  }
  const fs::path procs = cgroup / "cgroup.procs";
  platform::UniqueFd join(
      ::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!join) return fail(pathError("opening", procs));
  return join;
}

std::vector<pid_t> cgroupMembers(const fs::path& cgroup) {
  std::vector<pid_t> members;
  // An empty path would otherwise read "cgroup.procs" in the current directory.
  if (cgroup.empty()) return members;
  auto text = readWholeFile(cgroup / "cgroup.procs");
  if (!text) return members;
  std::istringstream numbers(*text);
  for (long pid = 0; numbers >> pid;) {
    // Zero must not get through: kill(0, SIGKILL) would hit the service's own process group.
    if (pid > 0) members.push_back(static_cast<pid_t>(pid));
  }
  return members;
}

void killCgroup(const fs::path& cgroup) {
  if (cgroup.empty() || writeControl(cgroup / "cgroup.kill", "1")) return;
  for (const pid_t pid : cgroupMembers(cgroup)) ::kill(pid, SIGKILL);
}

void removeCgroup(const fs::path& cgroup) {
  // A cgroup that still has processes or child cgroups stays in place, as rmdir fails on it.
  if (!cgroup.empty()) ::rmdir(cgroup.c_str());
}

}  // namespace vorlo::service
