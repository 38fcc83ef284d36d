// The service replacing its own program with a newer verified build, done by
// the launcher (installer-service-launcher), which updates never replace.
//
// The program lives in a directory that only root (on Windows SYSTEM and
// Administrators) writes:
//   <program>            the service's program
//   <program>.previous   the program before the last swap
//   .incoming/           a new build being copied in and verified
//   update.json          {"version", "sha256"}: a swap to that version, of
//                        the program with that digest, that has not yet
//                        settled (written before the swap)
//   failed.json          {"version"}: the newest build that was swapped in
//                        and failed on its own; no build up to that version
//                        is applied again
//   refused.json         {"versions": [...]}: builds refused before they
//                        ran (their program did not report their version);
//                        each blocks only itself
//   launcher.lock        locked by the launcher that runs the program, so
//                        that a second one changes none of these files
//
// The service stages a newer build below its root (which it can write) and
// asks the launcher to apply it. The launcher copies the manifest, its
// signature and the program from there into .incoming/, verifies them there,
// asks the copy for its version, keeps the running program as
// <program>.previous, writes update.json and renames the copy over
// <program>. It then starts <program> with the real start arguments: when
// the new program does not come up (it ends or does not report that it
// listens in time) or ends within the settling time after it did, the
// launcher records the version in failed.json and puts <program>.previous
// back, whatever the new program did. A swap cut short from outside (the
// launcher or the new program killed, the launcher stopped) is rolled back
// too, but not recorded: the build did not fail, and asked again the
// launcher applies it again. A rollback puts the previous program back only
// over the program the launcher swapped in: one put in its place since (by
// hand, or by a package manager while the launcher was down) is kept.
//
// A packaged installation keeps this directory apart from the program the
// package installs (see installCopy).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo::service {

// The files of the program directory around one program.
struct ProgramFiles {
  explicit ProgramFiles(const std::filesystem::path& path);
  std::filesystem::path program;
  std::filesystem::path previous;
  std::filesystem::path incoming;
  std::filesystem::path marker;
  std::filesystem::path failed;
  std::filesystem::path refused;
};

// Copies the build staged in `staged` (manifest.json, manifest.json.sig and
// the program the manifest names) into files.incoming, freshly made and
// writable by its owner only, and verifies it there: the signature by
// `publicKeyPem` when that is not empty, and the program's SHA-256. Returns
// the path of the verified program copy.
[[nodiscard]] Result<std::filesystem::path> copyInVerified(
    const std::filesystem::path& staged, const ProgramFiles& files,
    std::string_view publicKeyPem);

// A user that programs are run as: its user and group ids (uid_t and gid_t
// on POSIX, where users are switched).
struct ServiceUser {
  unsigned int uid = 0;
  unsigned int gid = 0;
  std::string name;
};

// The user called `name`; nullopt when there is none.
std::optional<ServiceUser> userNamed(const std::string& name);

// Switches the calling process to `user` (its groups, group and user id);
// async-signal-safe, for a child between fork and exec. False on failure.
bool becomeUser(const ServiceUser& user);

// True when the wait status `status` is that of a process ended by a signal
// that comes from outside (SIGKILL or SIGTERM: an administrator, a stopping
// system, the launcher's own end), not by a fault of its own.
bool killedFromOutside(int status);

// How a build's program answered --version.
enum class VersionCheck {
  kReported,     // it printed the version asked for
  kRefused,      // it printed another, failed or did not answer in time
  kInterrupted,  // it was killed from outside before it answered
};
struct VersionAnswer {
  VersionCheck check = VersionCheck::kRefused;
  std::string detail;  // why, when not kReported
  explicit operator bool() const { return check == VersionCheck::kReported; }
};

// Runs `program` --version, as `user` when given; kReported when it prints
// "installer-service <version>" within `timeout` and exits 0. The program
// is killed when the calling process ends; on Windows it runs in a job of
// its own, ended with everything it started once the answer is in.
VersionAnswer checkReportedVersion(const std::filesystem::path& program,
                                   const std::string& version,
                                   std::chrono::milliseconds timeout,
                                   const std::optional<ServiceUser>& user = {});

// The well-formed version that `program` reports on --version (as
// checkReportedVersion asks it); nothing when it reports none.
std::optional<std::string> reportedVersion(
    const std::filesystem::path& program, std::chrono::milliseconds timeout,
    const std::optional<ServiceUser>& user = {});

// Puts a copy of `source` in place of files.program, atomically and
// durably, executable by all and writable by its owner only. The launcher
// of a packaged installation copies the packaged program in this way when
// it is newer than the one here, so that the package's own file is never
// written and an upgrade of the package never takes back a newer update.
[[nodiscard]] Status installCopy(const ProgramFiles& files,
                                 const std::filesystem::path& source);

// In a child between fork and exec (async-signal-safe): has the kernel
// kill it when its parent `parent` ends; false when the parent has already
// ended. Called after becomeUser, which would clear it.
bool dieWithParent(pid_t parent);

// Keeps the program as files.previous, writes the marker for `version` and
// renames `verified` over the program; each step reaches the disk before
// the next.
[[nodiscard]] Status swapIn(const ProgramFiles& files,
                            const std::filesystem::path& verified,
                            const std::string& version);

// True while a swap has not come up (the marker exists).
bool swapPending(const ProgramFiles& files);

// The version that the pending swap names; empty when none.
std::string pendingVersion(const ProgramFiles& files);

// The swapped-in program came up: removes the marker and the copy area.
void confirmSwap(const ProgramFiles& files);

// How a rollback ended.
enum class RollBack {
  kPutBack,  // files.previous is the program again (or there was none)
  kKept,     // the program in place is not the one swapped in: kept
};

// The swap is not kept: puts files.previous back over the program the swap
// put in place, and removes the marker. When another program has taken its
// place since (its digest is not the one the marker records), that one is
// kept. Records nothing: whether the build failed is the caller's to say.
[[nodiscard]] Result<RollBack> rollBack(const ProgramFiles& files);

// Records `version` as failed unless a newer one is recorded already.
[[nodiscard]] Status recordFailure(const ProgramFiles& files,
                                   const std::string& version);

// Records `version` as refused before it ran.
[[nodiscard]] Status recordRefusal(const ProgramFiles& files,
                                   const std::string& version);

// The newest version recorded as failed in `programDirectory`; empty when
// none.
std::string failedVersion(const std::filesystem::path& programDirectory);

// Why a build is not applied again.
enum class Blocked {
  kNo,
  kFailedBefore,   // a build up to failedVersion() failed after its swap
  kRefusedBefore,  // this very build was refused before it ran
};
Blocked blockedBuild(const std::filesystem::path& programDirectory,
                     const std::string& version);

// True when `version` is not blocked.
bool mayApply(const std::filesystem::path& programDirectory,
              const std::string& version);

}  // namespace vorlo::service
