#include "service/launch/launcher_update.h"

#include <system_error>

#include "platform/platform.h"
#include "service/store/names.h"

namespace vorlo::service {

namespace fs = std::filesystem;

Status applyStagedBuild(const LauncherSettings& settings,
                        const ProgramFiles& files, const std::string& version,
                        const std::optional<ServiceUser>& user,
                        const std::function<bool()>& stopping) {
  if (!isCanonicalVersion(version)) {
    return fail("the service asked for an update to a malformed version");
  }
  switch (blockedBuild(files.program.parent_path(), version)) {
    case Blocked::kNo:
      break;
    case Blocked::kFailedBefore:
      return fail("a build up to " +
                  failedVersion(files.program.parent_path()) +
                  " failed before and is not applied again");
    case Blocked::kRefusedBefore:
      return fail("it was refused before and is not applied again");
  }
  auto verified =
      copyInVerified(settings.staged / version, files, settings.signingKey);
  if (!verified) return fail(verified.error());
  // Asked as the user the service runs as: nothing of a build runs as root.
  const VersionAnswer reported =
      checkReportedVersion(*verified, version, kVersionWait, user);
  if (reported.check == VersionCheck::kRefused) {
    if (auto recorded = recordRefusal(files, version); !recorded) {
      settings.log("cannot record the refusal: " + recorded.error().message());
    }
  }
  if (!reported) return fail(reported.detail);
  // A stop asked for meanwhile leaves the running program in place.
  if (stopping()) return fail("the launcher is stopping");
  return swapIn(files, *verified, version);
}

bool goBackToPrevious(const LauncherSettings& settings,
                      const ProgramFiles& files) {
  auto back = rollBack(files);
  if (!back) {
    settings.log("going back failed: " + back.error().message());
    return false;
  }
  if (*back == RollBack::kKept) {
    settings.log(platform::pathToUtf8(files.program) +
                 " is no longer the program the update swapped in; it is "
                 "kept as it is");
  }
  return true;
}

TrialEnd endTrial(const LauncherSettings& settings, const ProgramFiles& files,
                  const std::string& version, const TrialRun& run) {
  if (run.ready && run.endedWell) {
    confirmSwap(files);
    settings.log("installer-service updated to " + version);
    return TrialEnd::kKept;
  }
  const bool ownFailure = !run.rootBusy && (run.timedOut || !run.fromOutside);
  if (ownFailure) {
    settings.log(
        "the update to installer-service " + version +
        (run.ready ? " ended within its settling time" : " did not come up") +
        "; going back to the previous program");
    if (auto recorded = recordFailure(files, version); !recorded) {
      settings.log("cannot record the failure: " + recorded.error().message());
    }
  } else {
    settings.log("the update to installer-service " + version +
                 (run.rootBusy
                      ? " did not start: another installer service serves "
                        "its root"
                      : " was cut short from outside") +
                 "; going back to the previous program, the update is "
                 "applied again when asked again");
  }
  if (!goBackToPrevious(settings, files)) return TrialEnd::kStuck;
  return TrialEnd::kRolledBack;
}

void takePackagedWhenNewer(const LauncherSettings& settings,
                           const ProgramFiles& files,
                           const std::optional<ServiceUser>& user) {
  const auto packaged = reportedVersion(settings.packaged, kVersionWait, user);
  std::error_code ec;
  const bool present = fs::exists(files.program, ec);
  const auto current = present
                           ? reportedVersion(files.program, kVersionWait, user)
                           : std::nullopt;
  if (present && !packaged) {
    settings.log(platform::pathToUtf8(settings.packaged) +
                 " reports no version; the program in " +
                 platform::pathToUtf8(files.program.parent_path()) +
                 " goes on serving");
    return;
  }
  if (present && current && packaged) {
    const auto order = compareVersions(*packaged, *current);
    if (!order || *order <= 0) return;
  }
  settings.log("taking the packaged installer-service " +
               packaged.value_or("(no version)") +
               (!present  ? ""
                : current ? " in place of " + *current
                          : " in place of a program that reports no version"));
  if (auto copied = installCopy(files, settings.packaged); !copied) {
    settings.log("cannot take the packaged program: " +
                 copied.error().message());
  }
}

void settleAtStart(const LauncherSettings& settings, const ProgramFiles& files,
                   const std::optional<ServiceUser>& user) {
  if (swapPending(files)) {
    // The launcher ended (killed, or the till stopped) before the swap
    // settled: not a failure of the build.
    settings.log("the update to installer-service " + pendingVersion(files) +
                 " had not settled when the launcher last ended; going back "
                 "to the previous program");
    goBackToPrevious(settings, files);
  }
  if (!settings.packaged.empty()) takePackagedWhenNewer(settings, files, user);
}

}  // namespace vorlo::service
