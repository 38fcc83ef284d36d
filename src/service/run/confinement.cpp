#include "service/run/confinement.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "common/format.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using Kind = ConfineStep::Kind;

// The places where the child gets file systems of its own; what it must
// still see below them is bound there again.
constexpr std::array<std::string_view, 3> kMasked = {"/tmp", "/var/tmp",
                                                     "/dev"};

// The devices every program expects.
constexpr std::array<const char*, 6> kUsualDevices = {
    "null", "zero", "full", "random", "urandom", "tty"};

bool isBelow(const fs::path& path, std::string_view root) {
  const std::string text = path.string();
  return text == root || (text.starts_with(root) && text.size() > root.size() &&
                          text[root.size()] == '/');
}

// The masked root `path` lies below, empty when none.
std::string_view maskedRootOf(const fs::path& path) {
  for (const std::string_view root : kMasked) {
    if (isBelow(path, root)) return root;
  }
  return {};
}

// Steps creating every directory from below `root` down to `path`, each
// with the owner and mode of the machine's own, so that a private copy lets
// no one list or enter more than the original does.
void addDirectories(std::vector<ConfineStep>& steps, std::string_view root,
                    const fs::path& path) {
  fs::path built(root);
  for (const auto& part : path.lexically_relative(fs::path(root))) {
    if (part == ".") continue;
    built /= part;
    struct stat info {};
    if (::stat(built.c_str(), &info) != 0) info.st_mode = 0755;
    ConfineStep step;
    step.kind = Kind::kMkdir;
    step.target = built.string();
    step.mode = info.st_mode & 07777;
    step.owner = info.st_uid;
    step.group = info.st_gid;
    steps.push_back(std::move(step));
  }
}

std::string tmpfsOptions(mode_t mode, std::uint64_t bytes) {
  char octal[8];
  octal[0] = static_cast<char>('0' + ((mode >> 9) & 7));
  octal[1] = static_cast<char>('0' + ((mode >> 6) & 7));
  octal[2] = static_cast<char>('0' + ((mode >> 3) & 7));
  octal[3] = static_cast<char>('0' + (mode & 7));
  octal[4] = 0;
  return std::string("mode=") + octal + ",size=" + std::to_string(bytes);
}

// The private /dev: the usual devices as the machine has them, the links
// programs expect, an empty /dev/shm and the devices asked for, made the
// integration's.
void addDevices(std::vector<ConfineStep>& steps, const Confinement& c,
                std::vector<std::string>& leftOut) {
  steps.push_back([&] {
    ConfineStep step;
    step.kind = Kind::kTmpfs;
    step.target = "/dev";
    step.data = tmpfsOptions(0755, 1 << 20);
    step.flags = MS_NOSUID | MS_NOEXEC;
    return step;
  }());
  for (const char* name : kUsualDevices) {
    const std::string path = std::string("/dev/") + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    steps.push_back([&] {
      ConfineStep step;
      step.kind = Kind::kNode;
      step.target = path;
      step.mode = info.st_mode;
      step.device = info.st_rdev;
      step.owner = info.st_uid;
      step.group = info.st_gid;
      return step;
    }());
  }
  for (const auto& [link, to] : {std::pair{"/dev/fd", "/proc/self/fd"},
                                 std::pair{"/dev/stdin", "/proc/self/fd/0"},
                                 std::pair{"/dev/stdout", "/proc/self/fd/1"},
                                 std::pair{"/dev/stderr", "/proc/self/fd/2"}}) {
    steps.push_back([&] {
      ConfineStep step;
      step.kind = Kind::kLink;
      step.target = link;
      step.data = to;
      return step;
    }());
  }
  // The system log's socket, where /dev/log leads to it (journald's).
  std::error_code ec;
  if (fs::is_symlink("/dev/log", ec)) {
    const auto to = fs::read_symlink("/dev/log", ec);
    if (!ec) {
      steps.push_back([&] {
        ConfineStep step;
        step.kind = Kind::kLink;
        step.target = "/dev/log";
        step.data = to.string();
        return step;
      }());
    }
  }
  steps.push_back([&] {
    ConfineStep step;
    step.kind = Kind::kMkdir;
    step.target = "/dev/shm";
    step.mode = 01777;
    return step;
  }());
  steps.push_back([&] {
    ConfineStep step;
    step.kind = Kind::kTmpfs;
    step.target = "/dev/shm";
    step.data = tmpfsOptions(01777, c.tmpBytes);
    step.flags = MS_NOSUID | MS_NODEV;
    return step;
  }());
  for (const fs::path& device : c.devices) {
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0 ||
        !(S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))) {
      leftOut.push_back(device.string() + " is not a device on this machine");
      continue;
    }
    addDirectories(steps, "/dev", device.parent_path());
    steps.push_back([&] {
      ConfineStep step;
      step.kind = Kind::kNode;
      step.target = device.lexically_normal().string();
      step.mode = static_cast<mode_t>((info.st_mode & S_IFMT) | 0600);
      step.device = info.st_rdev;
      step.owner = c.user;
      step.group = c.group;
      return step;
    }());
  }
}

// Writes `value` in decimal after `prefix` into `out` (of `size` bytes).
void decimalPath(char* out, std::size_t size, const char* prefix, int value) {
  std::size_t at = 0;
  for (; prefix[at] != 0 && at + 1 < size; ++at) out[at] = prefix[at];
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 11);
  while (count > 0 && at + 1 < size) out[at++] = digits[--count];
  out[at] = 0;
}

int setMountAttributes(const char* path, unsigned int flags, std::uint64_t set,
                       std::uint64_t clear) {
  struct mount_attr attributes {};
  attributes.attr_set = set;
  attributes.attr_clr = clear;
  return static_cast<int>(::syscall(SYS_mount_setattr, AT_FDCWD, path, flags,
                                    &attributes, sizeof attributes));
}

// Carries out one step; false with errno set when it fails.
bool runStep(const ConfineStep& step, std::array<int, kMaxKeptSlots>& kept) {
  const char* target = step.target.c_str();
  switch (step.kind) {
    case Kind::kUnshare:
      return ::unshare(CLONE_NEWNS | CLONE_NEWIPC) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    case Kind::kKeep:
      kept[static_cast<std::size_t>(step.slot)] =
          ::open(target, O_PATH | O_DIRECTORY | O_CLOEXEC);
      return kept[static_cast<std::size_t>(step.slot)] >= 0;
    case Kind::kTmpfs:
      return ::mount("tmpfs", target, "tmpfs", step.flags, step.data.c_str()) ==
             0;
    case Kind::kMkdir:
      if (::mkdir(target, step.mode) != 0) return errno == EEXIST;
      return ::chown(target, step.owner, step.group) == 0 &&
             ::chmod(target, step.mode) == 0;
    case Kind::kNode:
      return ::mknod(target, step.mode, step.device) == 0 &&
             ::chown(target, step.owner, step.group) == 0 &&
             ::chmod(target, step.mode & 07777) == 0;
    case Kind::kLink:
      return ::symlink(step.data.c_str(), target) == 0;
    case Kind::kBindKept: {
      char source[40];
      decimalPath(source, sizeof source, "/proc/self/fd/",
                  kept[static_cast<std::size_t>(step.slot)]);
      return ::mount(source, target, nullptr, MS_BIND, nullptr) == 0;
    }
    case Kind::kReadOnly:
      return setMountAttributes("/", AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0) == 0;
    case Kind::kWritable:
      return setMountAttributes(target, 0, 0, MOUNT_ATTR_RDONLY) == 0;
    case Kind::kProc: {
      constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
      if (::mount("proc", "/proc", "proc", kFlags, "hidepid=invisible") == 0) {
        return true;
      }
      // Kernels before 5.8 know the number only.
      return errno == EINVAL &&
             ::mount("proc", "/proc", "proc", kFlags, "hidepid=2") == 0;
    }
  }
  return false;
}

}  // namespace

Result<ConfinePlan> planConfinement(const Confinement& confinement,
                                    std::vector<std::string>& leftOut) {
  ConfinePlan plan;
  auto& steps = plan.steps;
  steps.push_back([&] {
    ConfineStep step;
    step.kind = Kind::kUnshare;
    return step;
  }());
  struct Kept {
    fs::path path;
    bool writable;
  };
  std::vector<Kept> kept;
  for (const auto& [paths, writable] :
       {std::pair{&confinement.visible, false},
        std::pair{&confinement.writable, true}}) {
    for (const fs::path& path : *paths) {
      std::error_code ec;
      const fs::path real = fs::canonical(path, ec);
      if (ec) {
        return fail(errorf("confining: %s: %s", {path.string(), ec.message()}));
      }
      kept.push_back(Kept{real, writable});
    }
  }
  if (kept.size() > kMaxKeptSlots) return fail("confining: too many paths");
  plan.slots = static_cast<int>(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    steps.push_back([&] {
      ConfineStep step;
      step.kind = Kind::kKeep;
      step.target = kept[i].path.string();
      step.slot = static_cast<int>(i);
      return step;
    }());
  }
  std::vector<std::string> writable;
  for (const char* tmp : {"/tmp", "/var/tmp"}) {
    std::error_code ec;
    // A /var/tmp that is a link to /tmp gets the same private one.
    if (fs::canonical(tmp, ec) != fs::path(tmp) || !fs::is_directory(tmp, ec)) {
      continue;
    }
    steps.push_back([&] {
      ConfineStep step;
      step.kind = Kind::kTmpfs;
      step.target = tmp;
      step.data = tmpfsOptions(01777, confinement.tmpBytes);
      step.flags = MS_NOSUID | MS_NODEV;
      return step;
    }());
    writable.emplace_back(tmp);
  }
  addDevices(steps, confinement, leftOut);
  writable.emplace_back("/dev/shm");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string_view root = maskedRootOf(kept[i].path);
    if (root.empty() && !kept[i].writable) continue;
    if (!root.empty()) addDirectories(steps, root, kept[i].path);
    steps.push_back([&] {
      ConfineStep step;
      step.kind = Kind::kBindKept;
      step.target = kept[i].path.string();
      step.slot = static_cast<int>(i);
      return step;
    }());
    if (kept[i].writable) writable.push_back(kept[i].path.string());
  }
  steps.push_back([&] {
    ConfineStep step;
    step.kind = Kind::kReadOnly;
    return step;
  }());
  for (const std::string& path : writable) {
    steps.push_back([&] {
      ConfineStep step;
      step.kind = Kind::kWritable;
      step.target = path;
      return step;
    }());
  }
  steps.push_back([&] {
    ConfineStep step;
    step.kind = Kind::kProc;
    return step;
  }());
  return plan;
}

int runConfinement(const ConfinePlan& plan) {
  std::array<int, kMaxKeptSlots> kept{};
  kept.fill(-1);
  int failed = -1;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (!runStep(plan.steps[i], kept)) {
      failed = static_cast<int>(i);
      break;
    }
  }
  const int error = errno;
  for (const int fd : kept) {
    if (fd >= 0) ::close(fd);
  }
  errno = error;
  return failed;
}

bool canConfine() {
  static std::once_flag once;
  static bool can = false;
  std::call_once(once, [] {
    const pid_t probe = ::fork();
    if (probe == 0) {
      const bool made =
          ::unshare(CLONE_NEWNS | CLONE_NEWIPC) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID, "size=4k") == 0 &&
          ::mknod("/tmp/null", S_IFCHR | 0666, makedev(1, 3)) == 0 &&
          setMountAttributes("/", AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0) == 0;
      ::_exit(made ? 0 : 1);
    }
    int status = 0;
    can = probe > 0 && ::waitpid(probe, &status, 0) == probe &&
          WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
  return can;
}

void clearUserKeyrings(uid_t user) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The kernel finds a user's keyrings only for a process of that user.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, user, user, user) != 0 ||
        ::syscall(SYS_setresuid, user, user, user) != 0) {
      ::_exit(1);
    }
    ::syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_USER_KEYRING);
    ::syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_USER_SESSION_KEYRING);
    const long persistent = ::syscall(SYS_keyctl, KEYCTL_GET_PERSISTENT, -1,
                                      KEY_SPEC_PROCESS_KEYRING);
    if (persistent > 0) ::syscall(SYS_keyctl, KEYCTL_CLEAR, persistent);
    ::_exit(0);
  }
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
}

bool joinNewSessionKeyring() {
  return ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0 ||
         errno == ENOSYS;
}

}  // namespace vorlo::service
