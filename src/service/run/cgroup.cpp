/*
 * Locates the cgroup v2 hierarchy through this process's own /proc files and manages cgroups in it
 * with plain file operations. The mount point, the process's own cgroup path and a hash of the
 * service root combine into a base directory. Nothing is remembered between calls: the kernel's
 * files hold all the state. Members have to be ended before a cgroup is removed, since the kernel
 * refuses to remove one that is still populated.
 */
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

std::optional<fs::path> integrationCgroups(const fs::path& root) {
  auto mountinfo = readWholeFile("/proc/self/mountinfo");
  auto own = readWholeFile("/proc/self/cgroup");
  if (!mountinfo || !own) return std::nullopt;
  const auto mount = cgroup2Mount(*mountinfo);
  const auto path = unifiedCgroupPath(*own);
  if (!mount || !path) return std::nullopt;
  // The root's name is hashed into one path element; the hash is stable
  // across runs (FNV-1a), unlike std::hash.
  std::uint64_t hash = 14695981039346656037ULL;
  // The bytes are taken as unsigned so that values above 127 are not sign-extended. The text is
  // hashed as given: "/a" and "/a/" yield different directories.
  for (const unsigned char c : root.string()) {
    hash = (hash ^ c) * 1099511628211ULL;
  }
  char name[32];
  std::snprintf(name, sizeof name, "vorlo-%016llx",
                static_cast<unsigned long long>(hash));
  // The leading slash must go, because appending an absolute path would replace the mount point.
  const fs::path base = *mount / fs::path(*path).relative_path() / name;
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  if (::access((base / "cgroup.procs").c_str(), W_OK) != 0) {
    return std::nullopt;
  }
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
