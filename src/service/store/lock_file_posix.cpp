#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/format.h"
#include "service/store/durable_file.h"
#include "service/store/lock_file.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

// The pause between two tries of a lock another holds: a holder that ends
// is followed within this time.
constexpr std::chrono::milliseconds kRetryStep{50};

// The process that holds a flock(2) lock on the file `info` describes, as
// /proc/locks lists it ("1: FLOCK ADVISORY WRITE <pid> <maj>:<min>:<inode>
// ..."); nothing when it is not listed or its id is not visible here.
std::optional<pid_t> flockHolder(const struct stat& info) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number;
    std::string kind;
    std::string mode;
    std::string access;
    long pid = 0;
    std::string file;
    fields >> number >> kind;
    if (kind == "->") continue;  // a waiter, not the holder
    fields >> mode >> access >> pid >> file;
    unsigned deviceMajor = 0;
    unsigned deviceMinor = 0;
    unsigned long inode = 0;
    if (kind != "FLOCK" || pid <= 0 ||
        std::sscanf(file.c_str(), "%x:%x:%lu", &deviceMajor, &deviceMinor,
                    &inode) != 3) {
      continue;
    }
    if (inode == info.st_ino && deviceMajor == major(info.st_dev) &&
        deviceMinor == minor(info.st_dev)) {
      return static_cast<pid_t>(pid);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string pidNote(std::optional<pid_t> holder) {
  return holder ? " (pid " + std::to_string(*holder) + ")" : "";
}

std::expected<HeldLock, LockRefusal> lockExclusively(const fs::path& directory,
                                                     const std::string& name,
                                                     const LockWait& wait) {
  const fs::path path = directory / name;
  const auto refused = [](Error error) {
    return std::unexpected(LockRefusal{false, std::nullopt, std::move(error)});
  };
  platform::UniqueFd parent(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return refused(pathError("opening", directory));
  auto opened =
      openRegularAt(parent.get(), name, O_RDONLY | O_CREAT, 0600, path);
  if (!opened) return refused(opened.error());
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) {
    return refused(pathError("reading", path));
  }
  if (info.st_uid != ::geteuid()) {
    return refused(errorf("%s belongs to another user", {path.string()}));
  }
  std::chrono::milliseconds waited{0};
  bool told = false;
  while (true) {
    if (::flock(opened->get(), LOCK_EX | LOCK_NB) == 0) {
      return HeldLock(std::move(*opened));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return refused(pathError("locking", path));
    const std::optional<pid_t> holder = flockHolder(info);
    if (waited >= wait.bound || wait.giveUp()) {
      return std::unexpected(LockRefusal{
          true, holder, errorf("%s is locked by another", {path.string()})});
    }
    if (!told) {
      wait.waiting(holder);
      told = true;
    }
    const auto step = std::min(kRetryStep, wait.bound - waited);
    wait.clock.get().wait(step);
    waited += step;
  }
}

}  // namespace vorlo::service
