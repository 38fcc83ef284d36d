// The service's record on disk: reading and writing the state file, the
// directories of installed versions and downloaded builds, and clearing what
// an interrupted run left.
#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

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

// Removes the directories that an interrupted download, installation or
// stage left below `parent` (one folder per integration).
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

}  // namespace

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
  for (const char* folder :
       {"cache", "integrations", "staged", "verified", "data"}) {
    fs::create_directories(settings.root / folder, ec);
    if (ec) {
      return fail(errorf("creating %s: %s",
                         {(settings.root / folder).string(), ec.message()}));
    }
  }
  std::unique_ptr<InstallerService> service(
      new InstallerService(std::move(settings)));
  const fs::path& root = service->settings_.root;
  service->host_.open();
  removeTemporaryFiles(root);
  removePartialDirectories(root / "cache");
  removePartialDirectories(root / "integrations");
  // A stage of the service's own build cut short (its launcher killed).
  removePartialDirectories(root / "staged");
  if (auto loaded = service->loadState(); !loaded) return fail(loaded.error());
  for (const auto& [name, installed] : service->installed_) {
    removeTemporaryFiles(service->versionDir(name, installed.version));
  }
  if (service->stateWhole_) service->removeUninstalledVersions();
  service->host_.endLeftovers();
  service->host_.clearUnrecordedData();
  // What an earlier run started has been ended; its process ids mean
  // nothing now.
  for (auto& [name, installed] : service->installed_) installed.pid = 0;
  return service;
}

void InstallerService::resume() {
  std::unique_lock lock(mutex_);
  recover();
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
      // an "install" interrupted before, left: not installed. The folder of
      // the integration stays: it holds its user id with its data.
      settings_.note("removing " + label(name, version) +
                     ", which is not installed");
      if (auto gone = removeTreeNoFollow(it->path()); !gone) {
        settings_.note("removing " + label(name, version) +
                       " failed: " + gone.error().message());
      }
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
  const std::string text = formatState(entries);
  const std::uint64_t snapshot = ++stateSnapshots_;
  const Unlocked io(mutex_);
  std::lock_guard file(stateFileMutex_);
  // A newer snapshot, which holds this one's change, was written already.
  if (snapshot <= stateWritten_) return lastStateWrite_;
  auto saved = writeFileDurably(settings_.root / kStateName, text, 0600);
  if (!saved && !stateBehind_) {
    settings_.note("saving the state failed: " + saved.error().message() +
                   "; it is saved again as soon as it can be");
  } else if (saved && stateBehind_) {
    settings_.note("the state is saved again");
  }
  stateBehind_ = !saved;
  stateWritten_ = snapshot;
  lastStateWrite_ = saved;
  return saved;
}

void InstallerService::saveUndone() {
  // The failed save ran without the lock: a save for another request may
  // have taken the change with it meanwhile and written it to disk.
  (void)saveState();
}

std::string InstallerService::recordNote(const Status& saved,
                                         std::string_view what) const {
  if (saved) return "";
  return " (" + std::string(what) + ": " + saved.error().message() +
         "; it is saved again as soon as it can be)";
}

void InstallerService::recover() {
  for (auto& [name, installed] : installed_) {
    // What is meant to run starts again as our own child.
    if (installed.running && installed.pid == 0) {
      if (auto started = startProcess(name, installed); !started) {
        settings_.note("starting " + label(name, installed.version) +
                       " failed: " + started.error().message());
      }
    }
  }
  (void)saveState();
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

fs::path InstallerService::verifiedDir(const std::string& name,
                                       const std::string& version) const {
  return settings_.root / "verified" / name / version;
}

Result<Manifest> InstallerService::verifiedManifest(
    const std::string& name, const std::string& version) {
  const fs::path kept = verifiedDir(name, version);
  std::error_code ec;
  if (!fs::is_regular_file(kept / kManifestName, ec)) {
    auto source =
        fs::is_regular_file(cacheDir(name, version) / kManifestName, ec)
            ? loadManifest(cacheDir(name, version))
            : loadSignedManifest(storeDir(name, version), settings_.signingKey);
    if (!source) {
      return fail(wrapError("no verified manifest of %s: %w", source.error(),
                            {label(name, version)}));
    }
    fs::create_directories(kept, ec);
    if (auto written =
            writeFileDurably(kept / kManifestName, source->text, 0600);
        !written) {
      return fail(written.error());
    }
  }
  return loadManifest(kept);
}

}  // namespace vorlo::service
