// The builds: looking for them in the store, copying and verifying them into
// the cache (download) and into an integration's directory (install), and
// staging a build of the service itself (update).
#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/format.h"
#include "common/scope_exit.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "service/core/installer_service.h"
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
    const CopyFailure& why = copied.error();
    if (why.side == CopyFailure::Side::kSource) {
      return std::unexpected(StageFailure{
          true,
          errorf("%s failed verification: %s", {what, why.error.message()})});
    }
    return std::unexpected(StageFailure{
        false, errorf("copying %s failed: %s", {what, why.error.message()})});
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

Reply InstallerService::update() {
  std::unique_lock lock(mutex_);
  // One update at a time, beside requests for integrations.
  const Claim claimed(*this, lock, std::string(kSelfName));
  StagedUpdate update = [this] {
    const Unlocked io(mutex_);
    return stageUpdate();
  }();
  if (update.staged) stagedSelf_ = std::move(update.staged);
  return std::move(update.reply);
}

InstallerService::StagedUpdate InstallerService::stageUpdate() {
  const std::string self(kSelfName);
  // The newest build that the launcher would apply; a build it refused or
  // that failed after its swap stands aside for an older one.
  std::string newest;
  std::string blocked;
  Blocked why = Blocked::kNo;
  for (const std::string& build : buildsIn(settings_.store / self)) {
    const auto newer = compareVersions(build, settings_.version);
    if (!newer || *newer <= 0) continue;
    // Builds come oldest first.
    if (const Blocked b = blockedBuild(settings_.programDirectory, build);
        b == Blocked::kNo) {
      newest = build;
    } else {
      blocked = build;
      why = b;
    }
  }
  if (newest.empty() && blocked.empty()) {
    return ok("Installer is up to date (" + settings_.version + ")");
  }
  if (newest.empty()) {
    return failure(409, "Installer update " + blocked +
                            (why == Blocked::kRefusedBefore
                                 ? " was refused before (its program does "
                                   "not report that version)"
                                 : " did not come up before") +
                            " and is not applied again; a newer build is "
                            "needed");
  }
  const fs::path staged = settings_.root / "staged" / self / newest;
  auto manifest =
      loadSignedManifest(storeDir(self, newest), settings_.signingKey);
  if (!manifest) {
    return internal(errorf("Installer update %s is refused: %s",
                           {newest, manifest.error().message()}));
  }
  if (auto named = checkBuildIdentity(*manifest, self, newest,
                                      !settings_.signingKey.empty());
      !named) {
    return internal(errorf("Installer update %s is refused: %s",
                           {newest, named.error().message()}));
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
  return {ok("Installer update " + newest + " is verified and staged in " +
             staged.string() + "; the installer restarts with it now"),
          StagedSelf{staged / manifest->binary, newest}};
}

void InstallerService::pruneCache(const std::string& name,
                                  const std::set<std::string>& kept) {
  const fs::path folder = settings_.root / "cache" / name;
  std::vector<std::string> dropped;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string build = it->path().filename().string();
    if (!kept.contains(build)) dropped.push_back(build);
  }
  for (const std::string& build : dropped) {
    if (auto gone = removeTreeNoFollow(folder / build); !gone) {
      settings_.note(errorf("removing the cached build %s of %s failed: %s",
                            {build, name, gone.error().message()})
                         .message());
    }
  }
}

Reply InstallerService::download(const InstallerRequest& request) {
  if (request.Version.empty()) {
    return failure(400, "download needs the version of the build");
  }
  // The build that is installed stays in the cache beside the new one.
  std::set<std::string> kept = {request.Version};
  if (const auto found = installed_.find(request.Entity);
      found != installed_.end()) {
    kept.insert(found->second.version);
  }
  // Only the build store and the cache are read and written.
  const Unlocked io(mutex_);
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
  // What the signature covers says which build this is; one copied into
  // another folder of the store is refused before anything of it is copied.
  if (auto named =
          checkBuildIdentity(*manifest, request.Entity, request.Version,
                             !settings_.signingKey.empty());
      !named) {
    return internal(
        errorf("%s is refused: %s", {what, named.error().message()}));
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
  // While nothing is installed, what is cached stays: the last good build
  // is among it.
  if (kept.size() > 1) pruneCache(request.Entity, kept);
  return ok(what + " downloaded and verified");
}

std::expected<std::string, Reply> InstallerService::installFiles(
    const std::string& name, const std::string& version) {
  const std::string what = label(name, version);
  const fs::path cached = cacheDir(name, version);
  std::error_code ec;
  if (!fs::is_directory(cached, ec)) {
    if (fs::exists(storeDir(name, version) / kManifestName, ec)) {
      return std::unexpected(failure(409, "build " + version + " of " + name +
                                              " has not been downloaded"));
    }
    return std::unexpected(
        failure(404, "build " + version + " of " + name + " not found"));
  }
  auto manifest = loadManifest(cached);
  if (!manifest) return std::unexpected(internal(manifest.error()));
  const fs::path target = versionDir(name, version);
  // A directory of this version that is not installed (left by an
  // interruption) gives way, but its logs are kept.
  const auto complete = [&](const fs::path& staging) -> Status {
    if (auto written = writeFileDurably(staging / kConfigName,
                                        manifest->defaultConfig, 0640);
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
  if (auto placed =
          stageBuild(cached, target, *manifest, Flush::kYes,
                     "downloaded build " + version + " of " + name, complete);
      !placed) {
    if (placed.error().verification) {
      removeTree(cached);
      return std::unexpected(internal(
          errorf("%s; download it again", {placed.error().error.message()})));
    }
    // A write error (a full disk) says nothing against the build: the
    // verified download stays for the retry.
    return std::unexpected(
        internal(errorf("installing %s failed: %s; the downloaded build is "
                        "kept for another try",
                        {what, placed.error().error.message()})));
  }
  // The manifest the installed files are checked against before each start,
  // where only the service can write.
  removeTree(verifiedDir(name, version));
  if (auto kept = verifiedManifest(name, version); !kept) {
    return std::unexpected(internal(kept.error()));
  }
  return manifest->binary;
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
  // Nothing installs `name` meanwhile: its requests queue behind this one.
  std::expected<std::string, Reply> binary;
  {
    const Unlocked io(mutex_);
    binary = installFiles(name, request.Version);
  }
  if (!binary) return binary.error();
  Installed installed;
  installed.version = request.Version;
  installed.binary = *binary;
  installed_[name] = installed;
  if (auto saved = saveState(); !saved) {
    installed_.erase(name);
    saveUndone();
    return internal(saved.error());
  }
  {
    // The installed build is the one kept in the cache: the last good one.
    const Unlocked io(mutex_);
    pruneCache(name, {request.Version});
  }
  return ok(what + " installed in " +
            versionDir(name, request.Version).string());
}

}  // namespace vorlo::service
