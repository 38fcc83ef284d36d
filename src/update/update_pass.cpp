/*
 * Walks the installed integrations and brings each one to the requested build. The requested
 * version is looked up by name, the installer's list of builds is fetched and one is chosen from
 * it, and updateApp carries out the replacement. A failure is logged and the pass moves on to the
 * next integration, so the caller learns of it only from the log.
 */
#include "update/update_pass.h"

#include "update/correction.h"
#include "update/replacement.h"
#include "update/texts.h"

namespace vorlo {

// The request names the integration only; verReq is applied here, to the list that comes back.
Result<versionRef> getVersionFromBucket(instClient& client,
                                        const std::string& intName,
                                        const std::string& verReq) {
  InstallerRequest request;
  request.Entity = intName;
  InstallerResponse response;
  if (Status posted =
          client.doPost(client.baseUrl() + "list", request, response);
      !posted) {
    return std::unexpected(posted.error());
  }
  // A reply without a data block, or a block without "builds", offers no
  // build.
  std::vector<std::string> builds;
  if (response.InstallerData) builds = std::move(response.InstallerData->List);
  return chooseVersion(builds, verReq);
}

void checkAndUpdateApps(instClient& client, Integrations& apps,
                        const requiredApps& required, bool backupCfg,
                        const ReplacementFileSystem& fileSystem) {
  logger& log = client.log();
  for (const std::shared_ptr<Integration>& entry : apps) {
    if (!entry) continue;
    Integration& val = *entry;
    log.log(false, kCheckingForUpdates, {val.Name});

    // Every text parses (unreadable parts count 0), so each integration has
    // an installed and a requested version here.
    const versionRef verLoc = parseVersionToInt(val.Version);
    // An integration that is not in the list gives the same empty version as one listed without a
    // version, so both ask for the newest build.
    const std::string verReqS = containsString(required, val.Name).first;
    if (parseVersionToInt(verReqS) == verLoc) {
      log.log(false, kUpdateNotRequired);
      continue;
    }

    Result<versionRef> verRem = getVersionFromBucket(client, val.Name, verReqS);
    if (!verRem) {
      log.log(false, kReceivingBuildsFailed,
              {verRem.error().message(), val.Name, verReqS});
      continue;
    }

    if ((*verRem)->Equals(*verLoc)) {
      log.log(false, kAlreadyInstalled, {val.Name, verLoc->String()});
    } else {
      log.log(false, kNewerVersionAvailable,
              {verLoc->String(), (*verRem)->String()});
      // Overwrites val.Version in the shared record; verLoc was parsed beforehand and still
      // describes the old build.
      if (Status updated =
              updateApp(client, val, **verRem, backupCfg, fileSystem);
          !updated) {
        log.log(false, kUpdatingFailed, {updated.error().message()});
        // Skips the correction below, which otherwise runs both after a replacement and when the
        // build was already installed.
        continue;
      }
      log.log(false, kVersionInstalled, {(*verRem)->String(), val.Name});
    }

    if (val.Name == "tarko-integration" || val.Name == "zindel-ms") {
      log.log(false, kApplyingCorrections);
      applyLoggingConfigurationCorrection(client, val);
    }
  }
}

// The first entry wins when a name is listed twice. The flag tells a missing name from one with an
// empty version.
std::pair<std::string, bool> containsString(const requiredApps& sl,
                                            std::string_view str) {
  for (const appData& app : sl) {
    if (app.Name == str) return {app.Version, true};
  }
  return {"", false};
}

// Only names are compared. Matches are moved to the front of the caller's own list: with {a, b, c}
// and "c" required, apps becomes {c, b, c} and {c} is returned.
Integrations filterByNameAndVersion(Integrations& apps,
                                    const requiredApps& required) {
  if (required.empty()) return apps;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (apps[i] && containsString(required, apps[i]->Name).second) {
      // kept never exceeds i, so no entry is overwritten before it has been looked at.
      apps[kept++] = apps[i];
    }
  }
  return Integrations(apps.begin(),
                      apps.begin() + static_cast<std::ptrdiff_t>(kept));
}

}  // namespace vorlo
