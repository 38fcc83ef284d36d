#include "service/core/installer_service.h"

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
#include "service/launch/self_update.h"
#include "service/run/cgroup.h"
#include "service/run/process.h"
#include "service/store/durable_file.h"
#include "service/store/json_checks.h"
#include "service/store/manifest.h"
#include "service/store/names.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateName = "state.json";
constexpr std::string_view kOutputName = "output.log";
constexpr std::string_view kPartialPrefix = ".partial-";

Reply ok(std::string message, std::optional<InstallerData> data = {}) {
  return Reply{200, std::move(message), std::move(data)};
}

Reply failure(int status, std::string message) {
  return Reply{status, std::move(message), std::nullopt};
}

Reply badRequest(const Error& error) { return failure(400, error.message()); }
Reply internal(const Error& error) { return failure(500, error.message()); }

// "<name> <version>", as replies name an installed version.
std::string label(const std::string& name, const std::string& version) {
  return name + " " + version;
}

void removeTree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Removes the directories that an interrupted download or installation left
// below `parent` (one folder per integration).
void removePartialDirectories(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator names(parent, ec), end; !ec && names != end;
       names.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator it(names->path(), inner), last;
         !inner && it != last; it.increment(inner)) {
      if (it->path().filename().string().starts_with(kPartialPrefix)) {
        removeTree(it->path());
      }
    }
  }
}

// True when `text` is one JSON object and nothing else. Checked without
// building the document, so deep nesting cannot exhaust the stack.
bool isJsonObject(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' &&
         nlohmann::json::accept(text);
}

// The names of the builds in `directory`: folders named by a canonical
// version (v<major>.<minor>.<patch>) holding a manifest, oldest first. A
// folder named otherwise ("1.4.0", "v1.5", "v01.4.0") is left out: a client
// asks for a build by the version text it forms from the numbers, and that
// text would not name the folder.
std::vector<std::string> buildsIn(const fs::path& directory) {
  std::vector<std::string> builds;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code inner;
    if (isCanonicalVersion(name) && it->is_directory(inner) &&
        fs::is_regular_file(it->path() / kManifestName, inner)) {
      builds.push_back(name);
    }
  }
  std::sort(builds.begin(), builds.end(),
            [](const std::string& a, const std::string& b) {
              return parseVersion(a) < parseVersion(b);
            });
  return builds;
}

// Why stageBuild failed: `verification` is true when a file of the source
// was missing or did not match its checksum.
struct StageFailure {
  bool verification = false;
  Error error;
};

// Copies the build of `manifest` from `source` into a new hidden directory
// beside `target`, verifying every file as it is written, lets `complete`
// add to it, and renames it to `target`, which must not exist. Nothing is
// left beside `target` on failure. The error of the copy is "<what> failed
// verification: <reason>".
std::expected<void, StageFailure> stageBuild(
    const fs::path& source, const fs::path& target, const Manifest& manifest,
    Flush flush, std::string_view what,
    const std::function<Status(const fs::path&)>& complete = {}) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  auto partial = platform::makeUniqueDirectory(target.parent_path(),
                                               std::string(kPartialPrefix));
  if (!partial) return std::unexpected(StageFailure{false, partial.error()});
  const fs::path staging = *partial;
  bool placed = false;
  const ScopeExit cleanUp([&] {
    if (!placed) removeTree(staging);
  });
  if (auto copied = copyVerified(source, staging, manifest, flush); !copied) {
    return std::unexpected(
        StageFailure{true, errorf("%s failed verification: %s",
                                  {what, copied.error().message()})});
  }
  if (complete) {
    if (auto completed = complete(staging); !completed) {
      return std::unexpected(StageFailure{false, completed.error()});
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    return std::unexpected(
        StageFailure{false, errorf("storing %s: %s", {what, ec.message()})});
  }
  placed = true;
  if (flush == Flush::kNo) return {};
  if (auto synced = syncDirectory(target.parent_path()); !synced) {
    return std::unexpected(StageFailure{false, synced.error()});
  }
  return {};
}

}  // namespace

std::chrono::milliseconds nextRestartDelay(const RestartPolicy& policy,
                                           std::chrono::milliseconds previous,
                                           std::chrono::milliseconds ran) {
  if (previous.count() <= 0 || ran >= policy.resetAfter) return policy.first;
  return std::min(previous * 2, policy.longest);
}

std::span<const InstallerService::Action> InstallerService::actions() {
  using Service = InstallerService;
  using Request = InstallerRequest;
  static constexpr std::array<Action, 10> kAll = {{
      {"info", Method::kGet,
       [](Service& s, const Request&) { return s.info(); }},
      {"update", Method::kGet,
       [](Service& s, const Request&) { return s.update(); }},
      {"list", Method::kPost,
       [](Service& s, const Request& r) { return s.list(r); }},
      {"config/get", Method::kPost,
       [](Service& s, const Request& r) { return s.getConfig(r); }},
      {"config/save", Method::kPost,
       [](Service& s, const Request& r) { return s.saveConfig(r); }},
      {"stop", Method::kPost,
       [](Service& s, const Request& r) { return s.stop(r); }},
      {"remove", Method::kPost,
       [](Service& s, const Request& r) { return s.remove(r); }},
      {"download", Method::kPost,
       [](Service& s, const Request& r) { return s.download(r); }},
      {"install", Method::kPost,
       [](Service& s, const Request& r) { return s.install(r); }},
      {"start", Method::kPost,
       [](Service& s, const Request& r) { return s.start(r); }},
  }};
  return kAll;
}

InstallerService::InstallerService(ServiceSettings settings)
    : settings_(std::move(settings)), pump_(settings_.output) {}

InstallerService::~InstallerService() {
  {
    std::lock_guard lock(supervisionMutex_);
    supervisionStopping_ = true;
  }
  supervisionWake_.notify_all();
  if (supervision_.joinable()) supervision_.join();
  removeEmptyCgroups();
}

void InstallerService::removeEmptyCgroups() {
  if (!cgroups_) return;
  std::error_code ec;
  for (fs::directory_iterator it(*cgroups_, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec)) removeCgroup(it->path());
  }
  removeCgroup(*cgroups_);
}

void InstallerService::startSupervising(std::chrono::milliseconds period) {
  if (supervision_.joinable()) return;
  supervisionStopping_ = false;
  supervision_ = std::thread([this, period] {
    std::unique_lock lock(supervisionMutex_);
    while (!supervisionWake_.wait_for(
        lock, period, [this] { return supervisionStopping_; })) {
      lock.unlock();
      supervise();
      lock.lock();
    }
  });
}

Result<std::unique_ptr<InstallerService>> InstallerService::open(
    ServiceSettings settings) {
  std::error_code ec;
  // Absolute and without symbolic links, so that the directories reported
  // and compared (a left-behind process's directory) are the real ones.
  for (fs::path* path : {&settings.root, &settings.store}) {
    const fs::path absolute = fs::absolute(*path, ec);
    if (ec) return fail(errorf("%s: %s", {path->string(), ec.message()}));
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    *path = ec ? absolute : canonical;
  }
  for (const char* folder : {"cache", "integrations", "staged"}) {
    fs::create_directories(settings.root / folder, ec);
    if (ec) {
      return fail(errorf("creating %s: %s",
                         {(settings.root / folder).string(), ec.message()}));
    }
  }
  std::unique_ptr<InstallerService> service(
      new InstallerService(std::move(settings)));
  const fs::path& root = service->settings_.root;
  service->openSeparation();
  removeTemporaryFiles(root);
  removePartialDirectories(root / "cache");
  removePartialDirectories(root / "integrations");
  if (auto loaded = service->loadState(); !loaded) return fail(loaded.error());
  for (const auto& [name, installed] : service->installed_) {
    removeTemporaryFiles(service->versionDir(name, installed.version));
  }
  if (service->stateWhole_) service->removeUninstalledVersions();
  service->endLeftovers();
  service->recover();
  return service;
}

void InstallerService::removeUninstalledVersions() {
  std::error_code ec;
  const fs::path integrations = settings_.root / "integrations";
  for (fs::directory_iterator names(integrations, ec), end; !ec && names != end;
       names.increment(ec)) {
    const std::string name = names->path().filename().string();
    const auto found = installed_.find(name);
    std::error_code inner;
    for (fs::directory_iterator it(names->path(), inner), last;
         !inner && it != last; it.increment(inner)) {
      const std::string version = it->path().filename().string();
      if (found != installed_.end() && found->second.version == version) {
        continue;
      }
      // What a "remove" that was interrupted after the state was saved, or
      // an "install" interrupted before, left: not installed.
      settings_.note("removing " + label(name, version) +
                     ", which is not installed");
      removeTree(it->path());
    }
    if (found == installed_.end()) {
      std::error_code ignored;
      fs::remove(names->path(), ignored);  // only when empty
    }
  }
}

Status InstallerService::loadState() {
  const fs::path path = settings_.root / kStateName;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    stateWhole_ = false;
    return {};
  }
  auto text = readWholeFile(path, kMaxStateBytes);
  std::optional<StateContent> content;
  std::string problem;
  if (!text) {
    problem = text.error().message();
  } else if (auto parsed = parseState(*text); !parsed) {
    problem = path.string() + " is not a state file of the service: " +
              parsed.error().message();
  } else {
    content = std::move(*parsed);
    for (const std::string& refused : content->refused) {
      settings_.note("state entry refused: " + refused);
    }
    if (!content->refused.empty()) problem = "entries were refused";
  }
  if (!problem.empty()) {
    // What could not be read is kept for a person to look at; the next
    // save writes only what was read.
    const fs::path kept = path.string() + ".rejected";
    const bool keptIt = text && writeFileDurably(kept, *text, 0600);
    settings_.note("the state file " + path.string() + " was not read whole (" +
                   problem + ")" +
                   (keptIt ? "; it is kept as " + kept.string() : ""));
  }
  if (!content) return {};
  stateWhole_ = problem.empty();
  for (auto& [name, entry] : content->entries) {
    Installed installed;
    static_cast<StateEntry&>(installed) = std::move(entry);
    installed_[name] = std::move(installed);
  }
  return {};
}

Status InstallerService::saveState() {
  std::map<std::string, StateEntry> entries;
  for (const auto& [name, installed] : installed_) entries[name] = installed;
  return writeFileDurably(settings_.root / kStateName, formatState(entries),
                          0600);
}

void InstallerService::recover() {
  for (auto& [name, installed] : installed_) {
    // What an earlier run started has been ended (endLeftovers); what is
    // meant to run starts again as our own child.
    installed.pid = 0;
    if (installed.running) {
      if (auto started = startProcess(name, installed); !started) {
        settings_.note("starting " + label(name, installed.version) +
                       " failed: " + started.error().message());
      }
    }
  }
  if (auto saved = saveState(); !saved) {
    settings_.note("saving the state failed: " + saved.error().message());
  }
}

fs::path InstallerService::versionDir(const std::string& name,
                                      const std::string& version) const {
  return settings_.root / "integrations" / name / version;
}

fs::path InstallerService::cacheDir(const std::string& name,
                                    const std::string& version) const {
  return settings_.root / "cache" / name / version;
}

fs::path InstallerService::storeDir(const std::string& name,
                                    const std::string& version) const {
  return settings_.store / name / version;
}

Reply InstallerService::info() {
  std::lock_guard lock(mutex_);
  InstallerData data;
  data.Version = settings_.version;
  if (!installed_.empty()) {
    data.Integrations.emplace();
    for (auto& [name, installed] : installed_) {
      auto integration = std::make_shared<Integration>();
      integration->Name = name;
      integration->Filename = installed.binary;
      const bool running = processRunning(installed.pid);
      if (!running) installed.pid = 0;
      integration->Status = running ? "running" : "stopped";
      integration->Version = installed.version;
      const fs::path directory = versionDir(name, installed.version);
      integration->WorkingDir = directory.string();
      if (auto config = readWholeFile(directory / kConfigName)) {
        integration->Config = std::move(*config);
      }
      data.Integrations->push_back(std::move(integration));
    }
  }
  return ok("installer-service " + settings_.version, std::move(data));
}

Reply InstallerService::update() {
  std::lock_guard lock(mutex_);
  const std::string self(kSelfName);
  std::string newest;
  for (const std::string& build : buildsIn(settings_.store / self)) {
    const auto newer = compareVersions(build, settings_.version);
    if (newer && *newer > 0) newest = build;  // builds come oldest first
  }
  if (newest.empty()) {
    return ok("Installer is up to date (" + settings_.version + ")");
  }
  if (!mayApply(settings_.programDirectory, newest)) {
    return failure(409, "Installer update " + newest +
                            " did not come up before and is not applied "
                            "again; a newer build is needed");
  }
  const fs::path staged = settings_.root / "staged" / self / newest;
  auto manifest =
      loadSignedManifest(storeDir(self, newest), settings_.signingKey);
  if (!manifest) {
    return internal(errorf("Installer update %s is refused: %s",
                           {newest, manifest.error().message()}));
  }
  // Staged anew every time: the launcher verifies the copy it takes, and an
  // earlier stage may lack the signature.
  removeTree(staged);
  if (auto placed = stageBuild(storeDir(self, newest), staged, *manifest,
                               Flush::kYes, "Installer update " + newest);
      !placed) {
    return internal(placed.error().error);
  }
  if (!settings_.launched) {
    return failure(503, "Installer update " + newest +
                            " is verified and staged, but this installer "
                            "was not started by its launcher and cannot "
                            "replace itself");
  }
  stagedSelf_ = StagedSelf{staged / manifest->binary, newest};
  return ok("Installer update " + newest + " is verified and staged in " +
            staged.string() + "; the installer restarts with it now");
}

std::optional<InstallerService::StagedSelf> InstallerService::stagedSelf() {
  std::lock_guard lock(mutex_);
  return stagedSelf_;
}

Reply InstallerService::action(std::string_view name,
                               const InstallerRequest& request) {
  const auto all = actions();
  const auto found = std::find_if(
      all.begin(), all.end(), [name](const auto& a) { return a.name == name; });
  if (found == all.end()) {
    return failure(404, "unknown action " + std::string(name));
  }
  // GET actions take their own locks and no request.
  if (found->method == Method::kGet) return found->run(*this, request);
  if (auto checked = checkPathElement(request.Entity, "entity"); !checked) {
    return badRequest(checked.error());
  }
  if (!request.Version.empty()) {
    if (auto checked = checkPathElement(request.Version, "version"); !checked) {
      return badRequest(checked.error());
    }
  }
  std::unique_lock lock(mutex_);
  busyWake_.wait(lock, [&] { return !busy_.contains(request.Entity); });
  busy_.insert(request.Entity);
  const ScopeExit release([&] {
    busy_.erase(request.Entity);
    busyWake_.notify_all();
  });
  return found->run(*this, request);
}

std::expected<InstallerService::Installed*, Reply>
InstallerService::installedFor(const InstallerRequest& request) {
  const auto found = installed_.find(request.Entity);
  if (found == installed_.end()) {
    return std::unexpected(
        failure(404, "integration " + request.Entity + " is not installed"));
  }
  if (!request.Version.empty() && request.Version != found->second.version) {
    return std::unexpected(failure(
        409, "integration " + request.Entity + " is installed in version " +
                 found->second.version + ", not " + request.Version));
  }
  return &found->second;
}

Reply InstallerService::list(const InstallerRequest& request) {
  const fs::path directory = settings_.store / request.Entity;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    return failure(404, "the build store has no integration " + request.Entity);
  }
  InstallerData data;
  data.List = buildsIn(directory);
  std::string message =
      std::to_string(data.List.size()) + " builds of " + request.Entity;
  return ok(std::move(message), std::move(data));
}

Reply InstallerService::getConfig(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  auto config = readWholeFile(
      versionDir(request.Entity, (*installed)->version) / kConfigName);
  if (!config) return internal(config.error());
  InstallerData data;
  data.Config = std::move(*config);
  return ok("configuration of " + label(request.Entity, (*installed)->version),
            std::move(data));
}

Reply InstallerService::saveConfig(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  const std::string what = label(request.Entity, (*installed)->version);
  if (request.Config.empty()) {
    return ok("configuration of " + what +
              " left unchanged: the request carries none");
  }
  if (!isJsonObject(request.Config)) {
    return failure(400, "the configuration is not a JSON object");
  }
  // Configurations may hold credentials: readable by the service alone.
  if (auto written = writeFileDurably(
          versionDir(request.Entity, (*installed)->version) / kConfigName,
          request.Config, 0600);
      !written) {
    return internal(written.error());
  }
  if (request.RestartService && processRunning((*installed)->pid)) {
    stopProcess(request.Entity, **installed);
    if (auto started = startProcess(request.Entity, **installed); !started) {
      return internal(errorf("configuration saved, restarting %s failed: %s",
                             {what, started.error().message()}));
    }
    return ok("configuration of " + what + " saved; restarted");
  }
  return ok("configuration of " + what + " saved");
}

Reply InstallerService::stop(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  Installed& entry = **installed;
  const bool running = processRunning(entry.pid);
  stopProcess(request.Entity, entry);
  entry.running = false;
  if (auto saved = saveState(); !saved) return internal(saved.error());
  const std::string what = label(request.Entity, entry.version);
  return ok(running ? what + " stopped" : what + " is not running");
}

Reply InstallerService::remove(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  const std::string version = (*installed)->version;
  const std::string what = label(request.Entity, version);
  if (processRunning((*installed)->pid)) {
    return failure(409, what + " is running; stop it first");
  }
  // What it started and left behind ends before its files go.
  endUnlocked({scopeOf(request.Entity, 0)});
  const Installed kept = **installed;
  installed_.erase(request.Entity);
  if (auto saved = saveState(); !saved) {
    installed_[request.Entity] = kept;
    return internal(saved.error());
  }
  if (cgroups_) removeCgroup(*cgroups_ / request.Entity);
  std::error_code ec;
  fs::remove_all(versionDir(request.Entity, version), ec);
  if (ec) {
    return internal(
        errorf("%s is no longer installed, but removing its "
               "files failed: %s",
               {what, ec.message()}));
  }
  return ok(what + " removed");
}

Reply InstallerService::download(const InstallerRequest& request) {
  if (request.Version.empty()) {
    return failure(400, "download needs the version of the build");
  }
  const std::string what = "build " + request.Version + " of " + request.Entity;
  const fs::path source = storeDir(request.Entity, request.Version);
  std::error_code ec;
  if (!fs::is_regular_file(source / kManifestName, ec)) {
    return failure(404, what + " is not in the build store");
  }
  auto manifest = loadSignedManifest(source, settings_.signingKey);
  if (!manifest) {
    return internal(
        errorf("%s is refused: %s", {what, manifest.error().message()}));
  }
  const fs::path target = cacheDir(request.Entity, request.Version);
  // A failed download also drops an earlier copy of the same build, so that
  // nothing is installed from a build that no longer verifies. The cache is
  // verified again when it is installed, so a copy that a machine crash left
  // incomplete is refused then; it is not flushed here.
  removeTree(target);
  if (auto placed = stageBuild(source, target, *manifest, Flush::kNo, what);
      !placed) {
    return internal(placed.error().error);
  }
  return ok(what + " downloaded and verified");
}

Reply InstallerService::install(const InstallerRequest& request) {
  if (request.Version.empty()) {
    return failure(400, "install needs the version of the build");
  }
  const std::string& name = request.Entity;
  const std::string what = label(name, request.Version);
  if (const auto found = installed_.find(name); found != installed_.end()) {
    if (found->second.version == request.Version) {
      return failure(409, what + " is already installed");
    }
    return failure(409, label(name, found->second.version) +
                            " is installed; remove it before installing " +
                            request.Version);
  }
  const fs::path cached = cacheDir(name, request.Version);
  std::error_code ec;
  if (!fs::is_directory(cached, ec)) {
    if (fs::exists(storeDir(name, request.Version) / kManifestName, ec)) {
      return failure(409, "build " + request.Version + " of " + name +
                              " has not been downloaded");
    }
    return failure(404,
                   "build " + request.Version + " of " + name + " not found");
  }
  auto manifest = loadManifest(cached);
  if (!manifest) return internal(manifest.error());
  const fs::path target = versionDir(name, request.Version);
  // A directory of this version that is not installed (left by an
  // interruption) gives way, but its logs are kept.
  const auto complete = [&](const fs::path& staging) -> Status {
    if (auto written = writeFileDurably(staging / kConfigName,
                                        manifest->defaultConfig, 0600);
        !written) {
      return written;
    }
    std::error_code inner;
    if (fs::exists(target, inner)) {
      if (fs::is_directory(target / kLogsName, inner)) {
        fs::rename(target / kLogsName, staging / kLogsName, inner);
      }
      removeTree(target);
    }
    fs::create_directories(staging / kLogsName, inner);
    return {};
  };
  // The copy is checked against the manifest again as it is written.
  if (auto placed = stageBuild(
          cached, target, *manifest, Flush::kYes,
          "downloaded build " + request.Version + " of " + name, complete);
      !placed) {
    if (placed.error().verification) {
      removeTree(cached);
      return internal(
          errorf("%s; download it again", {placed.error().error.message()}));
    }
    return internal(placed.error().error);
  }
  Installed installed;
  installed.version = request.Version;
  installed.binary = manifest->binary;
  installed_[name] = installed;
  if (auto saved = saveState(); !saved) {
    installed_.erase(name);
    return internal(saved.error());
  }
  return ok(what + " installed in " + target.string());
}

Reply InstallerService::start(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  const std::string what = label(request.Entity, (*installed)->version);
  if (processRunning((*installed)->pid)) {
    return ok(what + " is already running");
  }
  if (auto started = startProcess(request.Entity, **installed); !started) {
    return internal(
        errorf("starting %s failed: %s", {what, started.error().message()}));
  }
  return ok(what + " started, process " + std::to_string((*installed)->pid));
}

void InstallerService::openSeparation() {
  const fs::path& root = settings_.root;
  cgroups_ = integrationCgroups(root);
  if (!cgroups_) {
    settings_.note(
        "no writable cgroup v2 hierarchy: the processes of an integration "
        "are found by their process group and directory");
  }
  separateUsers_ = ::geteuid() == 0;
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
        std::pair{fs::path("cache"), 0700},
        std::pair{fs::path("staged"), 0700}}) {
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
  // What left the process group is found by its directory.
  const auto found = installed_.find(name);
  return ProcessScope{pid,
                      {},
                      found == installed_.end()
                          ? fs::path()
                          : versionDir(name, found->second.version)};
}

void InstallerService::endUnlocked(const std::vector<ProcessScope>& scopes) {
  mutex_.unlock();
  endProcesses(
      [&scopes] {
        std::vector<pid_t> all;
        for (const ProcessScope& scope : scopes) {
          const auto found = processesOf(scope);
          all.insert(all.end(), found.begin(), found.end());
        }
        return all;
      },
      EndTimes{settings_.grace, std::chrono::seconds(1)});
  for (const ProcessScope& scope : scopes) {
    if (!scope.cgroup.empty() && !cgroupMembers(scope.cgroup).empty()) {
      killCgroup(scope.cgroup);
    }
  }
  mutex_.lock();
}

void InstallerService::endLeftovers() {
  const fs::path integrations = settings_.root / "integrations";
  const auto find = [this, &integrations] {
    std::vector<pid_t> found = processesBelow(integrations);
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
  const fs::path directory = versionDir(name, installed.version);
  auto manifest = loadManifest(directory);
  if (!manifest) return fail(manifest.error());
  // Nothing runs unless every file of the build still has its checksum.
  if (auto verified = verifyTree(directory, *manifest); !verified) {
    return fail(
        wrapError("installed files failed verification: %w", verified.error()));
  }
  std::error_code ec;
  fs::create_directories(directory / kLogsName, ec);
  LaunchRequest launch{directory / manifest->binary, directory, -1, -1, {}};
  if (separateUsers_) {
    auto id = integrationId(settings_.root / "integrations", name,
                            settings_.integrationIds);
    if (!id) return fail(id.error());
    if (auto given = giveToIntegration(directory, *id); !given) return given;
    launch.runAs = RunAs{*id, *id};
  }
  platform::UniqueFd cgroupJoin;
  if (cgroups_) {
    auto join = openCgroupJoin(*cgroups_ / name);
    if (!join) return fail(join.error());
    cgroupJoin = std::move(*join);
    launch.cgroupProcs = cgroupJoin.get();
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
  installed.binary = manifest->binary;
  installed.pid = *pid;
  installed.running = true;
  installed.restartAt.reset();
  installed.startedAt = settings_.clock.get().monotonic();
  return saveState();
}

void InstallerService::stopProcess(const std::string& name,
                                   Installed& installed) {
  const ProcessScope scope = scopeOf(name, installed.pid);
  installed.pid = 0;
  installed.restartAt.reset();
  installed.lastDelay = std::chrono::milliseconds(0);
  endUnlocked({scope});
}

void InstallerService::supervise() {
  std::unique_lock lock(mutex_);
  const SteadyTime now = settings_.clock.get().monotonic();
  bool changed = false;
  // Programs that ended but left processes behind: those end before the
  // program starts again.
  std::vector<std::string> leftBehind;
  std::vector<ProcessScope> leftScopes;
  for (auto& [name, installed] : installed_) {
    if (!installed.running || busy_.contains(name)) continue;
    if (!installed.restartAt) {
      if (processRunning(installed.pid)) continue;
      const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
          now - installed.startedAt);
      if (const ProcessScope scope = scopeOf(name, installed.pid);
          !processesOf(scope).empty()) {
        leftBehind.push_back(name);
        leftScopes.push_back(scope);
      }
      installed.pid = 0;
      installed.lastDelay =
          nextRestartDelay(settings_.restart, installed.lastDelay, ran);
      installed.restartAt = now + installed.lastDelay;
      settings_.note(label(name, installed.version) +
                     " ended on its own; starting it again in " +
                     std::to_string(installed.lastDelay.count()) + " ms");
      changed = true;
      continue;
    }
    if (now < *installed.restartAt) continue;
    ++installed.restarts;
    changed = true;
    const auto delay = installed.lastDelay;
    if (auto started = startProcess(name, installed); !started) {
      // Tried again after a longer delay, as if it had ended at once.
      installed.lastDelay = nextRestartDelay(settings_.restart, delay,
                                             std::chrono::milliseconds(0));
      installed.restartAt = now + installed.lastDelay;
      settings_.note("starting " + label(name, installed.version) +
                     " again failed: " + started.error().message());
      continue;
    }
    // The delay keeps growing until the program has run long enough.
    installed.lastDelay = delay;
    settings_.note("started " + label(name, installed.version) +
                   " again, process " + std::to_string(installed.pid));
  }
  if (!leftBehind.empty()) {
    busy_.insert(leftBehind.begin(), leftBehind.end());
    endUnlocked(leftScopes);
    for (const std::string& name : leftBehind) busy_.erase(name);
    busyWake_.notify_all();
  }
  if (changed) {
    if (auto saved = saveState(); !saved) {
      settings_.note("saving the state failed: " + saved.error().message());
    }
  }
}

void InstallerService::stopAll() {
  {
    std::lock_guard lock(supervisionMutex_);
    supervisionStopping_ = true;
  }
  supervisionWake_.notify_all();
  if (supervision_.joinable()) supervision_.join();
  std::unique_lock lock(mutex_);
  std::vector<ProcessScope> scopes;
  for (auto& [name, installed] : installed_) {
    if (installed.pid > 0) {
      settings_.note("stopping " + label(name, installed.version));
    }
    scopes.push_back(scopeOf(name, installed.pid));
    installed.pid = 0;
    installed.restartAt.reset();
    installed.lastDelay = std::chrono::milliseconds(0);
  }
  // All at once: one grace period for the lot.
  endUnlocked(scopes);
  if (auto saved = saveState(); !saved) {
    settings_.note("saving the state failed: " + saved.error().message());
  }
}

}  // namespace vorlo::service
