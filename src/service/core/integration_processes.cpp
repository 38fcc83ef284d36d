// The integrations' processes as the service sees them: checking a build's
// files before its program starts, and starting and ending it through the
// machine's side (integration_host.h).
#include <vector>

#include "common/format.h"
#include "service/core/installer_service.h"
#include "service/core/internals.h"
#include "service/store/manifest.h"

namespace vorlo::service {

namespace fs = std::filesystem;

void InstallerService::endUnlocked(const std::vector<ProgramOf>& programs) {
  const Unlocked waiting(mutex_);
  host_.end(programs);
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
  std::vector<std::string> cut;
  const ResourceLimits limits =
      limitsFor(settings_.limits, manifest->limits, cut);
  for (const std::string& one : cut) {
    settings_.note(label(name, version) + ": " + one);
  }
  if (auto prepared = host_.prepareFiles(name, directory); !prepared) {
    return fail(prepared.error());
  }
  // Nothing runs unless every file of the build still has its checksum.
  if (auto verified = verifyTree(directory, *manifest); !verified) {
    return fail(
        wrapError("installed files failed verification: %w", verified.error()));
  }
  auto pid = host_.launch(
      ProgramStart{name,
                   version,
                   directory,
                   manifest->binary,
                   {manifest->devices.begin(), manifest->devices.end()},
                   limits});
  if (!pid) return fail(pid.error());
  return Launched{*pid, manifest->binary};
}

void InstallerService::stopProcess(const std::string& name,
                                   Installed& installed) {
  const ProgramOf program{name, installed.pid};
  installed.pid = 0;
  installed.restartAt.reset();
  installed.lastDelay = std::chrono::milliseconds(0);
  endUnlocked({program});
}

}  // namespace vorlo::service
