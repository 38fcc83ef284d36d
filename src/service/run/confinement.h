// What an integration sees of the machine: a mount and an IPC namespace of
// its own in which the whole system is read-only except its data, its logs
// and private, empty /tmp, /var/tmp and /dev/shm; a /dev holding only the
// usual devices and those its build asks for; a /proc that shows no other
// user's processes. SysV shared memory, semaphores and messages and POSIX
// message queues live in its IPC namespace and go with its last process,
// as do the private temporary file systems.
//
// The plan is made before the child is forked; the child only carries its
// steps out, with async-signal-safe system calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace vorlo::service {

struct Confinement {
  // Kept visible as they are (the program's directory): read-only.
  std::vector<std::filesystem::path> visible;
  // Kept writable (its data, its logs).
  std::vector<std::filesystem::path> writable;
  // Device files below /dev/ the integration may read and write; each is
  // made its user's in its private /dev. Missing ones are left out.
  std::vector<std::filesystem::path> devices;
  // Size of each private temporary file system.
  std::uint64_t tmpBytes = std::uint64_t{64} << 20;
  // The user and group the devices are given to.
  uid_t user = 0;
  gid_t group = 0;
};

// One step of a confinement, carried out in the child.
struct ConfineStep {
  enum class Kind {
    kUnshare,   // new mount and IPC namespaces, nothing shared back
    kKeep,      // opens `target` (a directory) as kept descriptor `slot`
    kTmpfs,     // a fresh tmpfs at `target` with options `data`
    kMkdir,     // creates `target` (mode `mode`) when missing
    kNode,      // makes the device node `target`
    kLink,      // the symbolic link `target` -> `data`
    kBindKept,  // binds kept descriptor `slot` at `target`
    kReadOnly,  // makes every mount read-only
    kWritable,  // makes the mount at `target` writable again
    kProc,      // a /proc showing only the caller's user's processes
  };
  Kind kind = Kind::kUnshare;
  std::string target;
  std::string data;
  int slot = 0;
  unsigned long flags = 0;
  mode_t mode = 0;
  dev_t device = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

struct ConfinePlan {
  std::vector<ConfineStep> steps;
  int slots = 0;  // kept descriptors the steps use
};

// Most kept directories one plan may hold.
inline constexpr int kMaxKeptSlots = 16;

// The steps that confine a child as `confinement` asks, looking up the
// machine's devices now. Notes on devices left out go to `leftOut`.
[[nodiscard]] Result<ConfinePlan> planConfinement(
    const Confinement& confinement, std::vector<std::string>& leftOut);

// Carries out `plan` in the child; on failure returns the index of the step
// that failed, with errno set, or -1 when all succeeded. Async-signal-safe.
int runConfinement(const ConfinePlan& plan);

// True when this process may confine its children (it can make mount
// namespaces, mount in them and make device nodes). Forks a probe once.
bool canConfine();

// Empties the user keyring and the user session keyring of `user`, which
// outlive the processes of the user; a no-op where the kernel keeps none.
void clearUserKeyrings(uid_t user);

// Gives the calling process a new, empty session keyring of its own, so that
// it shares none with its parent. Async-signal-safe.
bool joinNewSessionKeyring();

}  // namespace vorlo::service
