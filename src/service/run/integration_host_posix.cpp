// The integrations' processes on POSIX: each program leads a process group
// and, where the machine offers one, a cgroup of its own; a service running
// as root runs it as a user id of its own and, where it may, confined to its
// own folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "service/run/cgroup.h"
#include "service/run/cgroup_limits.h"
#include "service/run/confinement.h"
#include "service/run/integration_host.h"
#include "service/run/integration_users.h"
#include "service/run/process.h"
#include "service/store/durable_file.h"
#include "service/store/manifest.h"
#include "service/store/tree_removal.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateName = "state.json";
constexpr std::string_view kOutputName = "output.log";

}  // namespace

struct IntegrationHost::State {
  // The directory of the integrations' cgroups; nullopt without cgroups.
  std::optional<fs::path> cgroups;
  // True when integrations run as users of their own (the service is root).
  bool separateUsers = false;
  // True when each runs in namespaces of its own (see confinement.h).
  bool confine = false;
  // The limits of the integrations' cgroups.
  CgroupLimits limits;
  // The user ids being given to integrations' directories, with
  // idsMutex, so that two starts never take the same one.
  std::mutex idsMutex;
  std::set<uid_t> idsBeingGiven;

  // Where the processes of `name` are, its group led by `pid`.
  ProcessScope scopeOf(const HostSettings& settings, const std::string& name,
                       ProcessId pid) const;
  // The user id that `name` runs as, when integrations run as their own.
  std::optional<uid_t> integrationUser(const HostSettings& settings,
                                       const std::string& name) const;
  // The user id `name` runs as, given to its directory when it has none.
  [[nodiscard]] Result<uid_t> integrationUserFor(const HostSettings& settings,
                                                 const std::string& name);
};

IntegrationHost::IntegrationHost(HostSettings settings, OutputPump& pump)
    : settings_(std::move(settings)),
      pump_(pump),
      state_(std::make_unique<State>()) {}

IntegrationHost::~IntegrationHost() {
  // Removes the cgroups that hold no process (a service that ends leaves
  // none behind but those of integrations still running).
  if (!state_->cgroups) return;
  std::error_code ec;
  for (fs::directory_iterator it(*state_->cgroups, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec)) removeCgroup(it->path());
  }
  removeCgroup(*state_->cgroups);
  state_->limits.removeAll();
}

void IntegrationHost::open() {
  const fs::path& root = settings_.root;
  // A launcher shares the unit's cgroup with the service: it moves too.
  state_->cgroups = integrationCgroups(root, settings_.launched);
  if (!state_->cgroups) {
    settings_.note(
        "no writable cgroup v2 hierarchy: the processes of an integration "
        "are found by their process group and directory");
  }
  state_->limits.open(
      root, state_->cgroups, readWholeFile("/proc/self/mountinfo").value_or(""),
      readWholeFile("/proc/self/cgroup").value_or(""), settings_.note);
  state_->separateUsers = ::geteuid() == 0;
  state_->confine = state_->separateUsers && canConfine();
  if (state_->separateUsers && !state_->confine) {
    settings_.note(
        "integrations cannot be confined (mount namespaces, mounts or device "
        "nodes are refused: the service needs CAP_SYS_ADMIN and CAP_MKNOD): "
        "they see the whole system and share /tmp");
  }
  if (!state_->separateUsers) {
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

ProcessScope IntegrationHost::State::scopeOf(const HostSettings& settings,
                                             const std::string& name,
                                             ProcessId pid) const {
  const auto group = static_cast<pid_t>(pid);
  if (cgroups) return ProcessScope{group, *cgroups / name, {}};
  // Without a cgroup, what left the session is found by the user id that the
  // integration alone runs as.
  return ProcessScope{group, {}, integrationUser(settings, name)};
}

std::optional<uid_t> IntegrationHost::State::integrationUser(
    const HostSettings& settings, const std::string& name) const {
  if (!separateUsers) return std::nullopt;
  struct stat info {};
  if (::lstat((settings.root / "integrations" / name).c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode) || info.st_gid < settings.integrationIds.first ||
      info.st_gid > settings.integrationIds.last) {
    return std::nullopt;
  }
  return static_cast<uid_t>(info.st_gid);
}

Result<uid_t> IntegrationHost::State::integrationUserFor(
    const HostSettings& settings, const std::string& name) {
  const fs::path integrations = settings.root / "integrations";
  std::unique_lock ids(idsMutex);
  auto found = findIntegrationId(integrations, name, settings.integrationIds,
                                 idsBeingGiven);
  if (!found) return fail(found.error());
  if (found->given) return found->id;
  // Held for the one being given, not across the write: another start
  // meanwhile takes another id.
  idsBeingGiven.insert(found->id);
  ids.unlock();
  auto given = giveIntegrationId(integrations, name, found->id);
  ids.lock();
  idsBeingGiven.erase(found->id);
  if (!given) return fail(given.error());
  return found->id;
}

void IntegrationHost::end(const std::vector<ProgramOf>& programs) {
  std::vector<ProcessScope> scopes;
  std::vector<pid_t> groups;
  for (const ProgramOf& program : programs) {
    scopes.push_back(state_->scopeOf(settings_, program.name, program.pid));
    groups.push_back(scopes.back().group);
  }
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

void IntegrationHost::endLeftovers() {
  // Only what is surely an integration's: the members of the integrations'
  // cgroups or, without cgroups, the processes of the integrations' user
  // ids. A process that merely works in an integration's directory (an
  // administrator's shell) is not one. (The cgroups are this service's own;
  // the user ids are the machine's, which serves one installer service.)
  const auto find = [this] {
    std::vector<pid_t> found;
    if (!state_->cgroups && state_->separateUsers) {
      found = processesOfUsers(settings_.integrationIds.first,
                               settings_.integrationIds.last);
    }
    std::error_code ec;
    if (state_->cgroups) {
      for (fs::directory_iterator it(*state_->cgroups, ec), end;
           !ec && it != end; it.increment(ec)) {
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

bool IntegrationHost::programRunning(const std::string& /*name*/,
                                     ProcessId pid) {
  return processRunning(static_cast<pid_t>(pid));
}

bool IntegrationHost::processesLeft(const std::string& name, ProcessId pid) {
  return !processesOf(state_->scopeOf(settings_, name, pid)).empty();
}

std::optional<std::string> IntegrationHost::limitReached(
    const std::string& name) {
  return state_->limits.reached(name);
}

void IntegrationHost::endWhole(const std::string& name, ProcessId pid) {
  // A fork bomb would otherwise keep its tasks, a hog's other processes its
  // memory.
  const ProcessScope scope = state_->scopeOf(settings_, name, pid);
  if (!scope.cgroup.empty()) killCgroup(scope.cgroup);
  state_->limits.kill(name);
}

void IntegrationHost::forget(const std::string& name) {
  if (state_->cgroups) removeCgroup(*state_->cgroups / name);
  state_->limits.remove(name);
}

Status IntegrationHost::prepareFiles(const std::string& name,
                                     const fs::path& directory) {
  if (!state_->separateUsers) return {};
  if (auto given = state_->integrationUserFor(settings_, name); !given) {
    return fail(given.error());
  }
  // Program files are root's and read-only to the integration (an older
  // layout gave them to it); then they are checked.
  return closeProgramFiles(directory);
}

Result<ProcessId> IntegrationHost::launch(const ProgramStart& start) {
  const fs::path& directory = start.directory;
  LaunchRequest launch{directory / start.binary, directory, -1, -1, {}, {}};
  std::optional<uid_t> id;
  if (state_->separateUsers) {
    auto given = state_->integrationUserFor(settings_, start.name);
    if (!given) return fail(given.error());
    id = *given;
  }
  if (id) {
    if (auto given = giveLogsToIntegration(directory, *id); !given) {
      return fail(given.error());
    }
    auto home = dataDirectory(settings_.root / "data", start.name, *id);
    if (!home) return fail(home.error());
    launch.home = *home;
    launch.runAs = RunAs{*id, *id};
    shareConfig(start.name, directory / kConfigName);
    if (state_->confine) {
      launch.confine = Confinement{{directory},
                                   {directory / kLogsName, *home},
                                   {start.devices.begin(), start.devices.end()},
                                   start.limits.memoryMax,
                                   *id,
                                   *id};
      launch.note = settings_.note;
    }
  } else {
    std::error_code ec;
    fs::create_directories(directory / kLogsName, ec);
  }
  platform::UniqueFd cgroupJoin;
  if (state_->cgroups) {
    auto join = openCgroupJoin(*state_->cgroups / start.name);
    if (!join) return fail(join.error());
    cgroupJoin = std::move(*join);
    launch.cgroupProcs = cgroupJoin.get();
  }
  std::vector<platform::UniqueFd> limitJoins;
  if (state_->limits.any()) {
    auto joins = state_->limits.apply(start.name, start.limits);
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
  return ProcessId{*pid};
}

void IntegrationHost::shareConfig(const std::string& name,
                                  const fs::path& config) const {
  // Configurations may hold credentials: readable by the integration's user
  // and the service alone. The version directory is the service's, so
  // config.json is the file the service wrote.
  const auto id = state_->integrationUser(settings_, name);
  if (id && ::lchown(config.c_str(), ::geteuid(), *id) == 0) {
    ::chmod(config.c_str(), 0640);
  }
}

void IntegrationHost::removeLeftFiles(const std::string& name) {
  // What it left where every user may write goes, as after any run.
  const auto id = state_->integrationUser(settings_, name);
  if (!id) return;
  const RemovedFiles left = removeFilesOfUser(*id);
  if (left.entries > 0) {
    settings_.note("removed " + std::to_string(left.entries) + " files that " +
                   name + " left outside its directories");
  }
  if (!left.outcome) {
    settings_.note("removing what " + name +
                   " left outside its directories failed: " +
                   left.outcome.error().message());
  }
}

std::string IntegrationHost::identityOf(const std::string& name) const {
  const auto id = state_->integrationUser(settings_, name);
  return id ? "user id " + std::to_string(*id) : std::string();
}

Status IntegrationHost::clearIdentity(const std::string& name) {
  const auto id = state_->integrationUser(settings_, name);
  if (!id) return {};
  Status outcome = std::move(removeFilesOfUser(*id).outcome);
  // The id may go to another integration next: no key of this one may
  // wait for it there.
  clearUserKeyrings(*id);
  return outcome;
}

void IntegrationHost::clearUnrecordedData() {
  if (!state_->separateUsers) return;
  // An integration's data without the record of its id (integrations/
  // <name>/) is what an older service left of an interrupted removal: its id
  // may be given to another integration, which must find nothing of it. The
  // data's owner is that id.
  const fs::path data = settings_.root / "data";
  const fs::path integrations = settings_.root / "integrations";
  std::set<gid_t> held;
  std::error_code ec;
  for (fs::directory_iterator it(integrations, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat record {};
    if (::lstat(it->path().c_str(), &record) == 0) held.insert(record.st_gid);
  }
  for (fs::directory_iterator it(data, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat record {};
    struct stat info {};
    if (::lstat((integrations / name).c_str(), &record) == 0 ||
        ::lstat(it->path().c_str(), &info) != 0) {
      continue;
    }
    // Its id's files elsewhere go too, unless another integration holds
    // the id by now: then they are that one's.
    const bool ours = S_ISDIR(info.st_mode) &&
                      info.st_uid >= settings_.integrationIds.first &&
                      info.st_uid <= settings_.integrationIds.last &&
                      !held.contains(info.st_uid);
    Status outcome;
    if (ours) outcome = std::move(removeFilesOfUser(info.st_uid).outcome);
    if (auto gone = removeTreeNoFollow(it->path()); !gone && outcome) {
      outcome = std::move(gone);
    }
    if (outcome) {
      settings_.note("removed the data of " + name + ", which kept no user id");
      continue;
    }
    settings_.note(
        "removing the data of " + name +
        ", which kept no user id, failed: " + outcome.error().message());
    // Kept: its id stays reserved with it until a purge succeeds.
    if (ours) (void)giveIntegrationId(integrations, name, info.st_uid);
  }
}

}  // namespace vorlo::service
