// The integrations' processes: starting them as their own users in their
// own cgroups, ending them, and ending what an earlier run left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/scope_exit.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "service/core/installer_service.h"
#include "service/core/internals.h"
#include "service/launch/self_update.h"
#include "service/run/cgroup.h"
#include "service/run/confinement.h"
#include "service/run/process.h"
#include "service/store/durable_file.h"
#include "service/store/json_checks.h"
#include "service/store/manifest.h"
#include "service/store/names.h"

namespace vorlo::service {

namespace fs = std::filesystem;

void InstallerService::removeEmptyCgroups() {
  if (!cgroups_) return;
  std::error_code ec;
  for (fs::directory_iterator it(*cgroups_, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec)) removeCgroup(it->path());
  }
  removeCgroup(*cgroups_);
  limits_.removeAll();
}

void InstallerService::openSeparation() {
  const fs::path& root = settings_.root;
  // A launcher shares the unit's cgroup with the service: it moves too.
  cgroups_ = integrationCgroups(root, settings_.launched);
  if (!cgroups_) {
    settings_.note(
        "no writable cgroup v2 hierarchy: the processes of an integration "
        "are found by their process group and directory");
  }
  limits_.open(root, cgroups_,
               readWholeFile("/proc/self/mountinfo").value_or(""),
               readWholeFile("/proc/self/cgroup").value_or(""), settings_.note);
  separateUsers_ = ::geteuid() == 0;
  confine_ = separateUsers_ && canConfine();
  if (separateUsers_ && !confine_) {
    settings_.note(
        "integrations cannot be confined (mount namespaces, mounts or device "
        "nodes are refused: the service needs CAP_SYS_ADMIN and CAP_MKNOD): "
        "they see the whole system and share /tmp");
  }
  if (!separateUsers_) {
    settings_.note(
        "integrations run as the service's own user and are not kept apart "
        "from each other or from the service: only a service running as "
        "root can switch users");
    return;
  }
  // Integrations reach their own directories only: the root and the folder
  // of the integrations let them pass, not list; the cache and the staged
  // builds are the service's.
  for (const auto& [folder, mode] :
       {std::pair{fs::path(), 0711}, std::pair{fs::path("integrations"), 0711},
        std::pair{fs::path("cache"), 0700}, std::pair{fs::path("staged"), 0700},
        std::pair{fs::path("verified"), 0700},
        std::pair{fs::path("data"), 0711}}) {
    std::error_code ec;
    fs::permissions(root / folder, static_cast<fs::perms>(mode), ec);
    if (ec) {
      settings_.note("setting the mode of " + (root / folder).string() +
                     " failed: " + ec.message());
    }
  }
  // The build store is the service's to read; when it is the service's own
  // directory, it is closed to others.
  struct stat store {};
  if (::stat(settings_.store.c_str(), &store) == 0 &&
      store.st_uid == ::geteuid()) {
    std::error_code ec;
    fs::permissions(settings_.store, fs::perms::owner_all, ec);
  }
  std::error_code ignored;
  fs::permissions(root / kStateName,
                  fs::perms::owner_read | fs::perms::owner_write, ignored);
}

ProcessScope InstallerService::scopeOf(const std::string& name,
                                       pid_t pid) const {
  if (cgroups_) return ProcessScope{pid, *cgroups_ / name, {}};
  // Without a cgroup, what left the session is found by the user id that the
  // integration alone runs as.
  return ProcessScope{pid, {}, integrationUser(name)};
}

std::optional<uid_t> InstallerService::integrationUser(
    const std::string& name) const {
  if (!separateUsers_) return std::nullopt;
  struct stat info {};
  if (::lstat((settings_.root / "integrations" / name).c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode) || info.st_gid < settings_.integrationIds.first ||
      info.st_gid > settings_.integrationIds.last) {
    return std::nullopt;
  }
  return static_cast<uid_t>(info.st_gid);
}

void InstallerService::endUnlocked(const std::vector<ProcessScope>& scopes) {
  std::vector<pid_t> groups;
  groups.reserve(scopes.size());
  for (const ProcessScope& scope : scopes) groups.push_back(scope.group);
  const Unlocked waiting(mutex_);
  endProcesses(
      [&scopes] {
        std::vector<pid_t> all;
        for (const ProcessScope& scope : scopes) {
          const auto found = processesOf(scope);
          all.insert(all.end(), found.begin(), found.end());
        }
        return all;
      },
      EndTimes{settings_.grace, std::chrono::seconds(1)}, groups);
  for (const ProcessScope& scope : scopes) {
    if (!scope.cgroup.empty() && !cgroupMembers(scope.cgroup).empty()) {
      killCgroup(scope.cgroup);
    }
  }
}

void InstallerService::endLeftovers() {
  // Only what is surely an integration's: the members of the integrations'
  // cgroups or, without cgroups, the processes of the integrations' user
  // ids. A process that merely works in an integration's directory (an
  // administrator's shell) is not one. (The cgroups are this service's own;
  // the user ids are the machine's, which serves one installer service.)
  const auto find = [this] {
    std::vector<pid_t> found;
    if (!cgroups_ && separateUsers_) {
      found = processesOfUsers(settings_.integrationIds.first,
                               settings_.integrationIds.last);
    }
    std::error_code ec;
    if (cgroups_) {
      for (fs::directory_iterator it(*cgroups_, ec), end; !ec && it != end;
           it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        for (const pid_t pid : processesOf(ProcessScope{0, it->path(), {}})) {
          found.push_back(pid);
        }
      }
    }
    return found;
  };
  const auto left = find();
  if (left.empty()) return;
  settings_.note("ending " + std::to_string(left.size()) +
                 " processes of integrations left running by an earlier run");
  endProcesses(find, EndTimes{settings_.grace, std::chrono::seconds(1)});
}

Status InstallerService::startProcess(const std::string& name,
                                      Installed& installed) {
  Result<Launched> launched;
  {
    const std::string version = installed.version;
    const Unlocked io(mutex_);
    launched = launchIntegration(name, version);
  }
  if (!launched) return fail(launched.error());
  installed.binary = launched->binary;
  installed.pid = launched->pid;
  installed.running = true;
  installed.restartAt.reset();
  installed.startedAt = settings_.clock.get().monotonic();
  return {};
}

Result<InstallerService::Launched> InstallerService::launchIntegration(
    const std::string& name, const std::string& version) {
  const fs::path directory = versionDir(name, version);
  // The files are checked against the manifest as it was verified when the
  // build was installed, kept where only the service can write; the
  // integration's own manifest.json is not trusted.
  auto manifest = verifiedManifest(name, version);
  if (!manifest) return fail(manifest.error());
  LaunchRequest launch{directory / manifest->binary, directory, -1, -1, {}, {}};
  std::vector<std::string> cut;
  const ResourceLimits limits =
      limitsFor(settings_.limits, manifest->limits, cut);
  for (const std::string& one : cut) {
    settings_.note(label(name, version) + ": " + one);
  }
  std::optional<uid_t> id;
  if (separateUsers_) {
    auto given = integrationUserFor(name);
    if (!given) return fail(given.error());
    id = *given;
    // Program files are root's and read-only to the integration (an older
    // layout gave them to it); then they are checked.
    if (auto closed = closeProgramFiles(directory); !closed) {
      return fail(closed.error());
    }
  }
  // Nothing runs unless every file of the build still has its checksum.
  if (auto verified = verifyTree(directory, *manifest); !verified) {
    return fail(
        wrapError("installed files failed verification: %w", verified.error()));
  }
  if (id) {
    if (auto given = giveLogsToIntegration(directory, *id); !given) {
      return fail(given.error());
    }
    auto home = dataDirectory(settings_.root / "data", name, *id);
    if (!home) return fail(home.error());
    launch.home = *home;
    launch.runAs = RunAs{*id, *id};
    shareConfig(name, directory / kConfigName);
    if (confine_) {
      launch.confine =
          Confinement{{directory},
                      {directory / kLogsName, *home},
                      {manifest->devices.begin(), manifest->devices.end()},
                      limits.memoryMax,
                      *id,
                      *id};
      launch.note = settings_.note;
    }
  } else {
    std::error_code ec;
    fs::create_directories(directory / kLogsName, ec);
  }
  platform::UniqueFd cgroupJoin;
  if (cgroups_) {
    auto join = openCgroupJoin(*cgroups_ / name);
    if (!join) return fail(join.error());
    cgroupJoin = std::move(*join);
    launch.cgroupProcs = cgroupJoin.get();
  }
  std::vector<platform::UniqueFd> limitJoins;
  if (limits_.any()) {
    auto joins = limits_.apply(name, limits);
    if (!joins) return fail(joins.error());
    limitJoins = std::move(*joins);
    for (const auto& join : limitJoins) {
      launch.moreCgroupProcs.push_back(join.get());
    }
  }
  // The program writes into a pipe; the service's output pump appends what
  // comes to logs/output.log and rotates it.
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(platform::osError("creating an output pipe", errno));
  }
  platform::UniqueFd readEnd(ends[0]);
  const platform::UniqueFd writeEnd(ends[1]);
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  launch.output = writeEnd.get();
  auto pid = launchProcess(launch);
  if (!pid) return fail(pid.error());
  pump_.add(std::move(readEnd), directory / kLogsName / kOutputName);
  return Launched{*pid, manifest->binary};
}

Result<uid_t> InstallerService::integrationUserFor(const std::string& name) {
  const fs::path integrations = settings_.root / "integrations";
  std::unique_lock ids(idsMutex_);
  auto found = findIntegrationId(integrations, name, settings_.integrationIds,
                                 idsBeingGiven_);
  if (!found) return fail(found.error());
  if (found->given) return found->id;
  // Held for the one being given, not across the write: another start
  // meanwhile takes another id.
  idsBeingGiven_.insert(found->id);
  ids.unlock();
  auto given = giveIntegrationId(integrations, name, found->id);
  ids.lock();
  idsBeingGiven_.erase(found->id);
  if (!given) return fail(given.error());
  return found->id;
}

void InstallerService::shareConfig(const std::string& name,
                                   const fs::path& config) const {
  // Configurations may hold credentials: readable by the integration's user
  // and the service alone. The version directory is the service's, so
  // config.json is the file the service wrote.
  const auto id = integrationUser(name);
  if (id && ::lchown(config.c_str(), ::geteuid(), *id) == 0) {
    ::chmod(config.c_str(), 0640);
  }
}

void InstallerService::stopProcess(const std::string& name,
                                   Installed& installed) {
  const ProcessScope scope = scopeOf(name, installed.pid);
  installed.pid = 0;
  installed.restartAt.reset();
  installed.lastDelay = std::chrono::milliseconds(0);
  endUnlocked({scope});
}

}  // namespace vorlo::service
