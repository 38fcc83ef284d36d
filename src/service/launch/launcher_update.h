// The launcher's steps of a self-update, the same on every system: applying
// a staged build, deciding on the end of a swapped-in program's trial run,
// going back to the previous program, and taking a packaged program in.
// launcher_posix.cpp and launcher_win32.cpp run and watch the program and
// call these; the files they change are self_update.h's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "service/launch/launcher.h"
#include "service/launch/self_update.h"

namespace vorlo::service {

// How long a program has to answer --version.
inline constexpr std::chrono::seconds kVersionWait{15};

// Copies in, verifies and swaps in the staged build `version`. A build
// whose program does not report its version is recorded as refused; no
// other failure here is the build's own (the copy is verified again by the
// service's own checks before it stages it). When `stopping` turns true
// meanwhile, the running program stays.
[[nodiscard]] Status applyStagedBuild(const LauncherSettings& settings,
                                      const ProgramFiles& files,
                                      const std::string& version,
                                      const std::optional<ServiceUser>& user,
                                      const std::function<bool()>& stopping);

// Undoes the pending swap, and says so when the program in place is no
// longer the one swapped in and stays; false when going back failed.
bool goBackToPrevious(const LauncherSettings& settings,
                      const ProgramFiles& files);

// How the trial run of a newly swapped-in program ended before it settled.
struct TrialRun {
  bool ready = false;        // it reported "ready"
  bool timedOut = false;     // killed for not reporting "ready" in time
  bool endedWell = false;    // it exited with status 0
  bool rootBusy = false;     // it ended before "ready": another service
                             // serves its root
  bool fromOutside = false;  // killed from outside, or the launcher stops
};

// The end of a trial run that did not settle: the swap is undone, and
// recorded as failed when the new program failed on its own (not when it
// was killed or stopped from outside, nor when the launcher is stopping).
// An end with status 0 after "ready" (stopped as asked, or for an update of
// its own) is no failure: the swap is kept.
enum class TrialEnd { kKept, kRolledBack, kStuck };
TrialEnd endTrial(const LauncherSettings& settings, const ProgramFiles& files,
                  const std::string& version, const TrialRun& run);

// The program of a packaged installation: the copy in the program's
// directory runs, replaced by a copy of the packaged program when that one
// is newer (or the directory has none yet). A package upgrade thus brings
// its program in, and a package older than the last update of the service
// takes nothing back. Both are asked as `user`.
void takePackagedWhenNewer(const LauncherSettings& settings,
                           const ProgramFiles& files,
                           const std::optional<ServiceUser>& user);

// The launcher's first step on its program, before it runs it: a swap that
// had not settled when the launcher last ended is undone, and a packaged
// installation then takes its packaged program in when newer (asked as
// `user`).
void settleAtStart(const LauncherSettings& settings, const ProgramFiles& files,
                   const std::optional<ServiceUser>& user);

}  // namespace vorlo::service
