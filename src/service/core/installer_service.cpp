#include "service/core/installer_service.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/scope_exit.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "service/core/internals.h"
#include "service/launch/self_update.h"
#include "service/store/durable_file.h"
#include "service/store/json_checks.h"
#include "service/store/manifest.h"
#include "service/store/names.h"
#include "service/store/tree_removal.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

// True when `text` is one JSON object and nothing else. Checked without
// building the document, so deep nesting cannot exhaust the stack.
bool isJsonObject(std::string_view text) {
  // The first character settles that it is an object, since accept() alone would also pass `[1]`
  // or `7`. Text that is empty or all blanks finds no first character and is refused; `{} x` gets
  // past this test but fails in accept().
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' &&
         nlohmann::json::accept(text);
}

}  // namespace

std::span<const InstallerService::Action> InstallerService::actions() {
  using Service = InstallerService;
  using Request = InstallerRequest;
  static constexpr std::array<Action, 11> kAll = {{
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
      {"purge", Method::kPost,
       [](Service& s, const Request& r) { return s.purge(r); }},
  }};
  return kAll;
}

InstallerService::InstallerService(ServiceSettings settings)
    : settings_(std::move(settings)),
      pump_(settings_.output),
      host_(HostSettings{settings_.root, settings_.store, settings_.launched,
                         settings_.integrationIds, settings_.grace,
                         settings_.note},
            pump_) {}

InstallerService::~InstallerService() {
  {
    std::lock_guard lock(supervisionMutex_);
    supervisionStopping_ = true;
  }
  supervisionWake_.notify_all();
  if (supervision_.joinable()) supervision_.join();
}

InstallerService::Claim::Claim(InstallerService& service,
                               std::unique_lock<std::mutex>& lock,
                               std::string key)
    : service_(service), key_(std::move(key)) {
  // Waiting releases mutex_, so the request that holds the key can finish. The test and the insert
  // below happen under one hold of the lock, so two waiters cannot both take the key.
  service_.busyWake_.wait(lock,
                          [this] { return !service_.busy_.contains(key_); });
  service_.busy_.insert(key_);
}

InstallerService::Claim::~Claim() {
  service_.busy_.erase(key_);
  // Waiters for different keys share this condition variable; waking just one could pick a waiter
  // for another key and leave the right one asleep.
  service_.busyWake_.notify_all();
}

bool InstallerService::runningNow(const std::string& name,
                                  Installed& installed) {
  // Asking collects the exit of a program that ended: its id is forgotten
  // then, so that it is never taken for a later process given the same id.
  if (host_.programRunning(name, installed.pid)) return true;
  installed.pid = 0;
  return false;
}

Reply InstallerService::info() {
  InstallerData data;
  data.Version = settings_.version;
  {
    std::lock_guard lock(mutex_);
    if (!installed_.empty()) data.Integrations.emplace();
    for (auto& [name, installed] : installed_) {
      auto integration = std::make_shared<Integration>();
      integration->Name = name;
      integration->Filename = installed.binary;
      const bool running = runningNow(name, installed);
      integration->Status = running ? "running" : "stopped";
      integration->Version = installed.version;
      integration->WorkingDir = versionDir(name, installed.version).string();
      data.Integrations->push_back(std::move(integration));
    }
  }
  // The configurations are read without the lock; each is replaced whole
  // when saved, so a read gets the old or the new one.
  if (data.Integrations) {
    for (const auto& integration : *data.Integrations) {
      if (auto config =
              readWholeFile(fs::path(integration->WorkingDir) / kConfigName)) {
        integration->Config = std::move(*config);
      }
    }
  }
  return ok("installer-service " + settings_.version, std::move(data));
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
  // The entity and version become directory names below the root and the store, so they are
  // checked before any handler builds a path from them.
  if (auto checked = checkPathElement(request.Entity, "entity"); !checked) {
    return badRequest(checked.error());
  }
  // An empty version is let through: for most actions it means the installed one, and download()
  // and install() refuse it themselves.
  if (!request.Version.empty()) {
    if (auto checked = checkPathElement(request.Version, "version"); !checked) {
      return badRequest(checked.error());
    }
  }
  // The order of these two matters: the claim is destroyed first, while the lock is still held, as
  // its change to busy_ requires.
  std::unique_lock lock(mutex_);
  const Claim claimed(*this, lock, request.Entity);
  return found->run(*this, request);
}

// The pointer leads into installed_, so it is used with mutex_ held. It survives a release of the
// lock because a map keeps its other elements in place when one is added or erased, and the claim
// keeps other requests from erasing this one.
std::expected<InstallerService::Installed*, Reply>
InstallerService::installedFor(const InstallerRequest& request) {
  const auto found = installed_.find(request.Entity);
  if (found == installed_.end()) {
    return std::unexpected(
        failure(404, "integration " + request.Entity + " is not installed"));
  }
  // With v1.2.0 installed, a request for v1.3.0 gets 409, while one for v1.2.0 or without a
  // version goes on.
  if (!request.Version.empty() && request.Version != found->second.version) {
    return std::unexpected(failure(
        409, "integration " + request.Entity + " is installed in version " +
                 found->second.version + ", not " + request.Version));
  }
  return &found->second;
}

Reply InstallerService::list(const InstallerRequest& request) {
  // Only the build store is read.
  const Unlocked io(mutex_);
  const fs::path directory = settings_.store / request.Entity;
  std::error_code ec;
  // A missing directory gives 404, but one that exists without a usable build succeeds with "0
  // builds".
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
  // Copied while mutex_ is held, because the record must not be read once it is released below.
  const std::string version = (*installed)->version;
  const Unlocked io(mutex_);
  auto config =
      readWholeFile(versionDir(request.Entity, version) / kConfigName);
  if (!config) return internal(config.error());
  InstallerData data;
  data.Config = std::move(*config);
  return ok("configuration of " + label(request.Entity, version),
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
  const fs::path config =
      versionDir(request.Entity, (*installed)->version) / kConfigName;
  {
    const Unlocked io(mutex_);
    if (auto written = writeFileDurably(config, request.Config, 0640);
        !written) {
      return internal(written.error());
    }
    host_.shareConfig(request.Entity, config);
  }
  if (request.RestartService && runningNow(request.Entity, **installed)) {
    stopProcess(request.Entity, **installed);
    auto started = startProcess(request.Entity, **installed);
    const std::string recorded =
        recordNote(saveState(), "recording the restart failed");
    if (!started) {
      return internal(errorf("configuration saved, restarting %s failed: %s",
                             {what, started.error().message()}));
    }
    return ok("configuration of " + what + " saved; restarted" + recorded);
  }
  return ok("configuration of " + what + " saved");
}

Reply InstallerService::stop(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  Installed& entry = **installed;
  const bool running = host_.programRunning(request.Entity, entry.pid);
  stopProcess(request.Entity, entry);
  entry.running = false;
  // Stopped is what happened, whether or not its record could be written.
  const std::string recorded =
      recordNote(saveState(), "recording that it is stopped failed");
  const std::string what = label(request.Entity, entry.version);
  return ok((running ? what + " stopped" : what + " is not running") +
            recorded);
}

Reply InstallerService::remove(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  const std::string version = (*installed)->version;
  const std::string what = label(request.Entity, version);
  if (host_.programRunning(request.Entity, (*installed)->pid)) {
    return failure(409, what + " is running; stop it first");
  }
  // What it started and left behind ends before its files go.
  endUnlocked({ProgramOf{request.Entity, 0}});
  const Installed kept = **installed;
  installed_.erase(request.Entity);
  if (auto saved = saveState(); !saved) {
    installed_[request.Entity] = kept;
    saveUndone();
    return internal(saved.error());
  }
  const Unlocked io(mutex_);
  host_.forget(request.Entity);
  // The version's files go; the integration's data and its identity (on
  // POSIX its user id, the group of integrations/<name>/) stay for the next
  // version, so that a replacement keeps what the integration keeps. What it
  // left where every user may write goes, as after any run.
  host_.removeLeftFiles(request.Entity);
  removeTree(verifiedDir(request.Entity, version));
  if (auto gone = removeTreeNoFollow(versionDir(request.Entity, version));
      !gone) {
    return internal(
        errorf("%s is no longer installed, but removing its "
               "files failed: %s",
               {what, gone.error().message()}));
  }
  return ok(what + " removed; the data of " + request.Entity +
            " is kept until it is purged");
}

Reply InstallerService::purge(const InstallerRequest& request) {
  const std::string& name = request.Entity;
  if (const auto found = installed_.find(name); found != installed_.end()) {
    return failure(409, label(name, found->second.version) +
                            " is installed; remove it before purging " + name);
  }
  std::error_code ec;
  const fs::path record = settings_.root / "integrations" / name;
  const fs::path data = settings_.root / "data" / name;
  const fs::path cache = settings_.root / "cache" / name;
  if (!fs::exists(fs::symlink_status(record, ec)) &&
      !fs::exists(fs::symlink_status(data, ec)) &&
      !fs::exists(fs::symlink_status(cache, ec))) {
    return failure(404, "nothing of integration " + name + " is kept");
  }
  // Whatever still runs of it ends before its files go.
  endUnlocked({ProgramOf{name, 0}});
  const Unlocked io(mutex_);
  host_.forget(name);
  const std::string identity = host_.identityOf(name);
  Status outcome;
  const auto keep = [&outcome](Status status) {
    if (!status && outcome) outcome = std::move(status);
  };
  keep(host_.clearIdentity(name));
  keep(removeTreeNoFollow(data));
  keep(removeTreeNoFollow(cache));
  keep(removeTreeNoFollow(settings_.root / "verified" / name));
  // The record of its id goes last, and only when all else went: until
  // then the id is given to no other integration.
  if (outcome) keep(removeTreeNoFollow(record));
  const std::string whose =
      identity.empty() ? std::string() : " and its " + identity;
  if (!outcome) {
    return internal(
        errorf("purging %s failed: %s; its data%s stay until a "
               "purge succeeds",
               {name, outcome.error().message(), whose}));
  }
  return ok(name + " purged: its data" + whose + " are gone");
}

Reply InstallerService::start(const InstallerRequest& request) {
  auto installed = installedFor(request);
  if (!installed) return installed.error();
  const std::string what = label(request.Entity, (*installed)->version);
  if (runningNow(request.Entity, **installed)) {
    return ok(what + " is already running");
  }
  if (auto started = startProcess(request.Entity, **installed); !started) {
    return internal(
        errorf("starting %s failed: %s", {what, started.error().message()}));
  }
  // It runs, whether or not its record could be written.
  return ok(what + " started, process " + std::to_string((*installed)->pid) +
            recordNote(saveState(), "recording that it runs failed"));
}

}  // namespace vorlo::service
