/*
 * Installs integrations from a build store and runs them as child processes, keeping the record of
 * what is installed in state.json. A build passes through download (store to cache), install
 * (cache to a versioned directory) and start, and is checked against its manifest at all three.
 * open() cleans up, loads the state and lets recover() restart what should run before anyone gets
 * the object. Requests come in through action(), which checks names and takes the mutex before it
 * calls a handler; info(), update() and stopAll() take the mutex themselves. The handlers share
 * the installed_ map and must save it when they change it.
 */
#include "service/installer_service.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "platform/platform.h"
#include "service/durable_file.h"
#include "service/manifest.h"
#include "service/names.h"
#include "service/process.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateName = "state.json";
constexpr std::string_view kOutputName = "output.log";
constexpr std::string_view kPartialPrefix = ".partial-";
// knownAction() answers from this list, while action() dispatches through its own chain of
// comparisons. A new action has to be added to both.
constexpr std::array<std::string_view, 8> kActions = {
    "list",   "config/get", "config/save", "stop",
    "remove", "download",   "install",     "start"};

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

// Best effort: an error is dropped, as callers use this for cleaning up. A partial directory that
// survives below cache or integrations is tried again by the next open().
void removeTree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Removes the directories that an interrupted download or installation left
// below `parent` (one folder per integration).
void removePartialDirectories(const fs::path& parent) {
  // With an error code the iterators report instead of throwing; a parent that cannot be read just
  // ends the loop.
  std::error_code ec;
  for (fs::directory_iterator names(parent, ec), end; !ec && names != end;
       names.increment(ec)) {
    // A separate code, so that a plain file among the names, which cannot be opened as a
    // directory, does not end the outer loop.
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
  // accept() also takes arrays, numbers and strings, so the first character that is not JSON
  // whitespace must be an opening brace: " [1]" is valid JSON but refused here. Blank text finds
  // no such character and is refused too.
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' &&
         nlohmann::json::accept(text);
}

// Reads one number of a version text; nullopt unless it is all digits.
std::optional<long> versionPart(std::string_view part) {
  // Nine digits at most, so that the value fits even a 32-bit long: the largest is 999999999.
  if (part.empty() || part.size() > 9) return std::nullopt;
  long value = 0;
  const auto [end, error] =
      std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so "2rc"
  // would read as 2 without the check of the end.
  if (error != std::errc() || end != part.data() + part.size()) {
    return std::nullopt;
  }
  return value;
}

// Takes one to three numbers with an optional leading v; parts left out count as 0. "v1.2" becomes
// {1, 2, 0} and so equals "1.2.0", while "1." fails on its empty last part.
std::optional<std::array<long, 3>> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::array<long, 3> parts{0, 0, 0};
  for (std::size_t i = 0;; ++i) {
    if (i == parts.size()) return std::nullopt;
    const auto dot = text.find('.');
    const auto part = versionPart(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// The names of the verified-looking builds in `directory`: folders with a
// valid version name and a manifest. Sorted by version, oldest first; names
// that are not version numbers come first, in text order.
std::vector<std::string> buildsIn(const fs::path& directory) {
  std::vector<std::string> builds;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Kept apart from the loop's own code, so that one unreadable entry is skipped and the scan
    // goes on.
    std::error_code inner;
    // Only the presence of the manifest is tested. Its content is read when the build is used, so
    // a build listed here can still be refused then.
    if (checkPathElement(name, "version") && it->is_directory(inner) &&
        fs::is_regular_file(it->path() / kManifestName, inner)) {
      builds.push_back(name);
    }
  }
  std::sort(builds.begin(), builds.end(),
            [](const std::string& a, const std::string& b) {
              // Numbers are compared as numbers, so 1.9.0 comes before 1.10.0, which text order
              // would reverse. Two spellings of one version, such as 1.2 and 1.2.0, fall through
              // to text order, which keeps the result the same whatever order the directory is
              // read in.
              const auto va = parseVersion(a);
              const auto vb = parseVersion(b);
              if (va && vb && *va != *vb) return *va < *vb;
              if (va.has_value() != vb.has_value()) return !va.has_value();
              return a < b;
            });
  return builds;
}

}  // namespace

// Gives -1, 0 or 1 by number, so 1.10.0 against 1.9.2 is 1. A text that is no version number gives
// nullopt, not 0, so callers can tell "cannot be compared" from "equal".
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a);
  const auto vb = parseVersion(b);
  if (!va || !vb) return std::nullopt;
  if (*va < *vb) return -1;
  if (*vb < *va) return 1;
  return 0;
}

bool InstallerService::knownAction(std::string_view name) {
  return std::find(kActions.begin(), kActions.end(), name) != kActions.end();
}

InstallerService::InstallerService(ServiceSettings settings)
    : settings_(std::move(settings)) {}

InstallerService::~InstallerService() = default;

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
  // Only the folders below the root are created. The store is read from and never created here.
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
  // Leftovers go first, while no integration has been started by this run. Those in the version
  // directories have to wait for loadState(), which tells which versions are installed.
  removeTemporaryFiles(root);
  removePartialDirectories(root / "cache");
  removePartialDirectories(root / "integrations");
  // A damaged state file makes open() fail. Going on with an empty map would let the saveState()
  // in recover() overwrite the record of what is installed.
  if (auto loaded = service->loadState(); !loaded) return fail(loaded.error());
  for (const auto& [name, installed] : service->installed_) {
    removeTemporaryFiles(service->versionDir(name, installed.version));
  }
  service->recover();
  return service;
}

Status InstallerService::loadState() {
  const fs::path path = settings_.root / kStateName;
  std::error_code ec;
  // No state file means that nothing has been installed yet, which is no error.
  if (!fs::exists(path, ec)) return {};
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  // The last argument turns exceptions off: malformed text gives a discarded value, which is
  // tested below.
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  const auto integrations =
      json.is_object() ? json.find("integrations") : json.end();
  if (json.is_discarded() || !json.is_object() || integrations == json.end() ||
      !integrations->is_object()) {
    return fail(
        errorf("%s is not a state file of the service", {path.string()}));
  }
  for (const auto& [name, entry] : integrations->items()) {
    // Names and versions become parts of paths, and remove() deletes the directory they form. They
    // therefore pass the same check as those of a request.
    if (!checkPathElement(name, "name") || !entry.is_object() ||
        !entry.value("version", nlohmann::json()).is_string() ||
        !checkPathElement(entry.value("version", ""), "version")) {
      return fail(
          errorf("%s holds an invalid entry %s", {path.string(), name}));
    }
    Installed installed;
    installed.version = entry.value("version", "");
    installed.binary = entry.value("binary", "");
    installed.wanted = entry.value("running", false);
    installed.pid = entry.value("pid", 0);
    installed_[name] = installed;
  }
  return {};
}

// Writes the whole map each time, so callers change installed_ first and then save. The process
// number is stored as well, since it is how recover() finds a process that outlived its service.
Status InstallerService::saveState() {
  nlohmann::json integrations = nlohmann::json::object();
  for (const auto& [name, installed] : installed_) {
    integrations[name] = {{"version", installed.version},
                          {"binary", installed.binary},
                          {"running", installed.wanted},
                          {"pid", installed.pid}};
  }
  const nlohmann::json state = {{"integrations", integrations}};
  return writeFileDurably(settings_.root / kStateName, state.dump(2) + "\n");
}

void InstallerService::recover() {
  for (auto& [name, installed] : installed_) {
    // The number alone does not identify a process, as the system may have given it to another
    // program since. Only a process that works in this very directory is ended below.
    const fs::path directory = versionDir(name, installed.version);
    // A process of an earlier run of the service that ended abnormally: it
    // is ended and started again as our own child.
    if (installed.pid > 0 && processRunning(installed.pid) &&
        processDirectory(installed.pid) == directory) {
      settings_.note("ending " + label(name, installed.version) +
                     " left running by an earlier run, process " +
                     std::to_string(installed.pid));
      stopProcessGroup(installed.pid, settings_.grace);
    }
    // Cleared in any case, because a number from an earlier run is of no use now. The wanted flag
    // is left alone and decides whether the integration starts again.
    installed.pid = 0;
    if (installed.wanted) {
      // A failed start is noted and the loop goes on, so one broken integration keeps neither the
      // others nor the service from coming up.
      if (auto started = startProcess(name, installed); !started) {
        settings_.note("starting " + label(name, installed.version) +
                       " failed: " + started.error().message());
      }
    }
  }
  // startProcess() saves only after a successful launch. This save also drops the old process
  // numbers of integrations that were not started.
  if (auto saved = saveState(); !saved) {
    settings_.note("saving the state failed: " + saved.error().message());
  }
}

// Name and version are joined in as they are, so they must have passed checkPathElement() before,
// as those from action() and loadState() have. The same holds for the cache and store directories
// below.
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
  // Integrations stays unset, rather than an empty list, when nothing is installed.
  if (!installed_.empty()) {
    data.Integrations.emplace();
    for (auto& [name, installed] : installed_) {
      auto integration = std::make_shared<Integration>();
      integration->Name = name;
      integration->Filename = installed.binary;
      const bool running = processRunning(installed.pid);
      // Forgets a process that ended by itself. If the number were kept and the system reused it,
      // another program would be reported as running and later be signalled by stop().
      if (!running) installed.pid = 0;
      integration->Status = running ? "running" : "stopped";
      integration->Version = installed.version;
      const fs::path directory = versionDir(name, installed.version);
      integration->WorkingDir = directory.string();
      // A configuration that cannot be read leaves the field unset; the integration is reported
      // all the same.
      if (auto config = readWholeFile(directory / kConfigName)) {
        integration->Config = std::move(*config);
      }
      data.Integrations->push_back(std::move(integration));
    }
  }
  return ok("installer-service " + settings_.version, std::move(data));
}

// Looks for the highest build of the service itself that is newer than the running one and places
// a verified copy under staged. With 1.4.0 running and 1.5.0 and 1.10.0 in the store, it picks
// 1.10.0.
Reply InstallerService::update() {
  std::lock_guard lock(mutex_);
  const std::string self(kSelfName);
  std::string newest;
  for (const std::string& build : buildsIn(settings_.store / self)) {
    const auto newer = compareVersions(build, settings_.version);
    // The test for empty is needed: comparing with an empty text gives nullopt, which is never
    // greater than 0, so no first candidate would be taken.
    if (newer && *newer > 0 &&
        (newest.empty() || compareVersions(build, newest) > 0)) {
      newest = build;
    }
  }
  if (newest.empty()) {
    return ok("Installer is up to date (" + settings_.version + ")");
  }
  const fs::path staged = settings_.root / "staged" / self / newest;
  auto manifest = loadManifest(storeDir(self, newest));
  if (!manifest) {
    return internal(errorf("Installer update %s has an invalid manifest: %s",
                           {newest, manifest.error().message()}));
  }
  std::error_code ec;
  // A staged copy that still verifies is used again, so repeated calls do not copy. Anything else
  // is removed first, as a rename onto a directory with content fails.
  if (!fs::exists(staged, ec) || !verifyTree(staged, *manifest)) {
    removeTree(staged);
    fs::create_directories(staged.parent_path(), ec);
    auto partial = platform::makeUniqueDirectory(staged.parent_path(),
                                                 std::string(kPartialPrefix));
    if (!partial) return internal(partial.error());
    if (auto copied = copyVerified(storeDir(self, newest), *partial, *manifest);
        !copied) {
      removeTree(*partial);
      return internal(errorf("Installer update %s failed verification: %s",
                             {newest, copied.error().message()}));
    }
    // The partial directory lies beside its target, so the rename stays within one file system and
    // the staged build appears whole or not at all.
    fs::rename(*partial, staged, ec);
    if (ec) {
      removeTree(*partial);
      return internal(
          errorf("staging installer update %s: %s", {newest, ec.message()}));
    }
  }
  return ok("Installer update " + newest + " is available and staged in " +
            staged.string() + "; the running installer " + settings_.version +
            " is not replaced while it runs");
}

Reply InstallerService::action(std::string_view name,
                               const InstallerRequest& request) {
  // Both names go into paths, so they are checked before any handler sees them. An empty version
  // is let through: it means the installed one to handlers that use installedFor(), while download
  // and install refuse it.
  if (auto checked = checkPathElement(request.Entity, "entity"); !checked) {
    return badRequest(checked.error());
  }
  if (!request.Version.empty()) {
    if (auto checked = checkPathElement(request.Version, "version"); !checked) {
      return badRequest(checked.error());
    }
  }
  // Held for the whole action, including copying and the wait for a process to stop, so other
  // requests wait meanwhile. The handlers rely on it and must not lock again.
  std::lock_guard lock(mutex_);
  if (name == "list") return list(request);
  if (name == "config/get") return getConfig(request);
  if (name == "config/save") return saveConfig(request);
  if (name == "stop") return stop(request);
  if (name == "remove") return remove(request);
  if (name == "download") return download(request);
  if (name == "install") return install(request);
  if (name == "start") return start(request);
  return failure(404, "unknown action " + std::string(name));
}

// Finds the entry a request is about, or the reply that refuses it: 404 when it is not installed,
// 409 when the request names another version. The pointer leads into installed_, so it is valid
// only while the mutex is held and the entry is not erased.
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
  // An unknown integration is a 404, while a known folder without usable builds is a success with
  // 0 builds.
  if (!fs::is_directory(directory, ec)) {
    return failure(404, "the build store has no integration " + request.Entity);
  }
  InstallerData data;
  data.List = buildsIn(directory);
  return ok(std::to_string(data.List.size()) + " builds of " + request.Entity,
            std::move(data));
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
  // Returns before the restart below, so a request without a configuration restarts nothing even
  // when it asks for it.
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
  // Only a running integration is restarted; a stopped one stays stopped and reads the new file at
  // its next start. The file is already written here, so a failed restart does not undo the save.
  if (request.RestartService && processRunning((*installed)->pid)) {
    stopProcess(**installed);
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
  // Asked before stopping, because stopProcess() clears the number and the reply has to tell the
  // two cases apart.
  const bool running = processRunning(entry.pid);
  stopProcess(entry);
  // This keeps recover() from starting the integration at the next open(). stopAll() leaves the
  // flag as it is.
  entry.wanted = false;
  if (auto saved = saveState(); !saved) return internal(saved.error());
  const std::string what = label(request.Entity, entry.version);
  return ok(running ? what + " stopped" : what + " is not running");
}

Reply InstallerService::remove(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  // Copied, since the entry it comes from is erased before the version is used again.
  const std::string version = (*installed)->version;
  const std::string what = label(request.Entity, version);
  if (processRunning((*installed)->pid)) {
    return failure(409, what + " is running; stop it first");
  }
  const Installed kept = **installed;
  installed_.erase(request.Entity);
  // The state is saved before any file goes. An interruption in between leaves only a directory
  // nobody refers to, which install() replaces, and not a record of an integration without files.
  // If saving fails, the entry is put back and nothing is deleted.
  if (auto saved = saveState(); !saved) {
    installed_[request.Entity] = kept;
    return internal(saved.error());
  }
  std::error_code ec;
  // Takes the configuration and the logs along. The cached build stays, so the same version can be
  // installed again without a download.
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
  // Tells a build that is not there (404) from one whose manifest cannot be used (500).
  if (!fs::is_regular_file(source / kManifestName, ec)) {
    return failure(404, what + " is not in the build store");
  }
  auto manifest = loadManifest(source);
  if (!manifest) {
    return internal(errorf("%s has an invalid manifest: %s",
                           {what, manifest.error().message()}));
  }
  const fs::path target = cacheDir(request.Entity, request.Version);
  fs::create_directories(target.parent_path(), ec);
  auto partial = platform::makeUniqueDirectory(target.parent_path(),
                                               std::string(kPartialPrefix));
  if (!partial) return internal(partial.error());
  // The cache is verified again when it is installed, so a copy that a
  // machine crash left incomplete is refused then; it is not flushed here.
  auto copied = copyVerified(source, *partial, *manifest, Flush::kNo);
  // A failed download also drops an earlier copy of the same build, so that
  // nothing is installed from a build that no longer verifies.
  removeTree(target);
  if (!copied) {
    removeTree(*partial);
    return internal(
        errorf("%s failed verification: %s", {what, copied.error().message()}));
  }
  // The old copy was removed above, so the name is free for the new one.
  fs::rename(*partial, target, ec);
  if (ec) {
    removeTree(*partial);
    return internal(errorf("storing %s: %s", {what, ec.message()}));
  }
  return ok(what + " downloaded and verified");
}

Reply InstallerService::install(const InstallerRequest& request) {
  if (request.Version.empty()) {
    return failure(400, "install needs the version of the build");
  }
  const std::string& name = request.Entity;
  const std::string what = label(name, request.Version);
  // One version per integration: a change of version is a remove followed by an install, and
  // nothing is replaced in place.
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
    // Only chooses the refusal: 409 when the store has the build and a download would help, 404
    // when it does not.
    if (fs::exists(storeDir(name, request.Version) / kManifestName, ec)) {
      return failure(409, "build " + request.Version + " of " + name +
                              " has not been downloaded");
    }
    return failure(404,
                   "build " + request.Version + " of " + name + " not found");
  }
  // Read from the cache, not from the store, so installing does not need the store to be
  // reachable.
  auto manifest = loadManifest(cached);
  if (!manifest) return internal(manifest.error());
  const fs::path target = versionDir(name, request.Version);
  fs::create_directories(target.parent_path(), ec);
  auto partial = platform::makeUniqueDirectory(target.parent_path(),
                                               std::string(kPartialPrefix));
  if (!partial) return internal(partial.error());
  // The copy is checked against the manifest again as it is written.
  if (auto copied = copyVerified(cached, *partial, *manifest); !copied) {
    removeTree(*partial);
    // The cached copy goes too, since trying again would fail in the same way. The next install
    // then reports that the build has not been downloaded.
    removeTree(cached);
    return internal(
        errorf("downloaded build %s of %s failed verification, "
               "download it again: %s",
               {request.Version, name, copied.error().message()}));
  }
  if (auto written = writeFileDurably(*partial / kConfigName,
                                      manifest->defaultConfig, 0600);
      !written) {
    removeTree(*partial);
    return internal(written.error());
  }
  // A directory of this version that is not installed (left by an
  // interruption) gives way, but its logs are kept.
  if (fs::exists(target, ec)) {
    // The logs have to be moved into the new directory before the old one is removed, or they
    // would be lost with it.
    if (fs::is_directory(target / kLogsName, ec)) {
      fs::rename(target / kLogsName, *partial / kLogsName, ec);
    }
    removeTree(target);
  }
  // Does nothing when the old logs were moved in just before; otherwise it creates an empty
  // folder.
  fs::create_directories(*partial / kLogsName, ec);
  fs::rename(*partial, target, ec);
  if (ec) {
    removeTree(*partial);
    return internal(errorf("installing %s: %s", {what, ec.message()}));
  }
  // Makes the rename durable before the state names the new directory, so that a crash does not
  // leave a record without its files.
  if (auto synced = syncDirectory(target.parent_path()); !synced) {
    return internal(synced.error());
  }
  // Neither wanted nor running: installing does not start anything, that takes a start request.
  installed_[name] = Installed{request.Version, manifest->binary, false, 0};
  if (auto saved = saveState(); !saved) {
    // The new directory stays behind without an entry; a later install of this version replaces
    // it.
    installed_.erase(name);
    return internal(saved.error());
  }
  return ok(what + " installed in " + target.string());
}

Reply InstallerService::start(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  const std::string what = label(request.Entity, (*installed)->version);
  // Starting twice is a success, not an error. The check also keeps startProcess() from
  // overwriting the number of a live process.
  if (processRunning((*installed)->pid)) {
    return ok(what + " is already running");
  }
  if (auto started = startProcess(request.Entity, **installed); !started) {
    return internal(
        errorf("starting %s failed: %s", {what, started.error().message()}));
  }
  return ok(what + " started, process " + std::to_string((*installed)->pid));
}

// Callers make sure that the entry has no running process, because its number is overwritten here.
// The entry changes only after a successful launch, so an earlier failure leaves it as it was.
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
  // The version's directory is passed along with the program; it is the directory recover() later
  // compares to recognise the process.
  auto pid =
      launchProcess(LaunchRequest{directory / manifest->binary, directory,
                                  directory / kLogsName / kOutputName});
  if (!pid) return fail(pid.error());
  installed.binary = manifest->binary;
  installed.pid = *pid;
  installed.wanted = true;
  // Saved at once, so that the process can be found again if the service ends abnormally.
  return saveState();
}

// Changes neither the wanted flag nor the state file; that is left to the callers. A number of 0
// stands for no process and is not passed on, as to the system's kill call it means the caller's
// own group.
void InstallerService::stopProcess(Installed& installed) {
  if (installed.pid > 0) stopProcessGroup(installed.pid, settings_.grace);
  installed.pid = 0;
}

// Stops the processes but keeps their wanted flags, so that the next open() starts the same
// integrations again.
void InstallerService::stopAll() {
  std::lock_guard lock(mutex_);
  for (auto& [name, installed] : installed_) {
    if (installed.pid > 0) {
      settings_.note("stopping " + label(name, installed.version));
      stopProcess(installed);
    }
  }
  // Writes the cleared numbers, so that recover() does not look for processes that were ended
  // here. There is no caller to report to, so a failure is only noted.
  if (auto saved = saveState(); !saved) {
    settings_.note("saving the state failed: " + saved.error().message());
  }
}

}  // namespace vorlo::service
