// The self-update's questions to programs on POSIX: a program started to
// tell its version, as the service's user, ending with its parent.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <type_traits>
#include <vector>

#include "common/format.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "service/launch/self_update.h"
#include "service/launch/self_update_system.h"
#include "service/store/durable_file.h"

extern char** environ;

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordBytes = 4096;

static_assert(std::is_same_v<decltype(ServiceUser::uid), uid_t> &&
              std::is_same_v<decltype(ServiceUser::gid), gid_t>);

// Starts `program` with one argument, as `user` when given, standard output
// and error going to the pipe `output`.
Result<pid_t> spawnWithOutput(const fs::path& program, std::string argument,
                              int output,
                              const std::optional<ServiceUser>& user) {
  std::string path = program.string();
  char* argv[] = {path.data(), argument.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(pathError("starting", program));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 ||
        ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(output, STDERR_FILENO) < 0 || (user && !becomeUser(*user)) ||
        !dieWithParent(parent)) {
      ::_exit(126);
    }
    ::execve(path.c_str(), argv, environ);
    ::_exit(127);
  }
  return pid;
}

}  // namespace

Status createProgramFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0) {
    return fail(pathError("creating", folder));
  }
  return {};
}

Status renameReplacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return {};
}

std::optional<ServiceUser> userNamed(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(),
                   &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return ServiceUser{found->pw_uid, found->pw_gid, found->pw_name};
}

bool becomeUser(const ServiceUser& user) {
  return ::initgroups(user.name.c_str(), user.gid) == 0 &&
         ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

bool killedFromOutside(int status) {
  return WIFSIGNALED(status) &&
         (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM);
}

bool dieWithParent(pid_t parent) {
  // The parent may have ended before the request took hold.
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

namespace {

// How a program asked for its version ended.
struct VersionRun {
  enum class End { kExited, kTimedOut, kNotStarted } end = End::kNotStarted;
  int status = 0;     // wait status, when it exited
  std::string said;   // its output
  std::string error;  // why it did not start
};

VersionRun runForVersion(const fs::path& program,
                         std::chrono::milliseconds timeout,
                         const std::optional<ServiceUser>& user) {
  VersionRun run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    run.error = pathError("piping", program).message();
    return run;
  }
  platform::UniqueFd readEnd(ends[0]);
  platform::UniqueFd writeEnd(ends[1]);
  auto child = spawnWithOutput(program, "--version", writeEnd.get(), user);
  if (!child) {
    run.error = child.error().message();
    return run;
  }
  writeEnd.close();
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0 &&
           run.said.size() < kMaxRecordBytes) {
      run.said.append(buffer, static_cast<std::size_t>(got));
    }
    ended = ::waitpid(*child, &run.status, WNOHANG) == *child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(*child, SIGKILL);
    ::waitpid(*child, nullptr, 0);
    run.end = VersionRun::End::kTimedOut;
    return run;
  }
  char buffer[256];
  for (ssize_t got = 0;
       (got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0 &&
       run.said.size() < kMaxRecordBytes;) {
    run.said.append(buffer, static_cast<std::size_t>(got));
  }
  run.end = VersionRun::End::kExited;
  return run;
}

// The version in the answer "installer-service <version>\n" of a program
// that exited 0.
std::optional<std::string> versionSaid(const VersionRun& run) {
  if (run.end != VersionRun::End::kExited || !WIFEXITED(run.status) ||
      WEXITSTATUS(run.status) != 0) {
    return std::nullopt;
  }
  return versionInAnswer(run.said);
}

}  // namespace

VersionAnswer checkReportedVersion(const fs::path& program,
                                   const std::string& version,
                                   std::chrono::milliseconds timeout,
                                   const std::optional<ServiceUser>& user) {
  const VersionRun run = runForVersion(program, timeout, user);
  switch (run.end) {
    case VersionRun::End::kNotStarted:
      return {VersionCheck::kInterrupted, run.error};
    case VersionRun::End::kTimedOut:
      return {VersionCheck::kRefused,
              "the new program did not answer --version"};
    case VersionRun::End::kExited:
      break;
  }
  if (killedFromOutside(run.status)) {
    return {VersionCheck::kInterrupted,
            "the new program was killed while it was asked its version"};
  }
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 ||
      run.said != "installer-service " + version + "\n") {
    return {VersionCheck::kRefused,
            errorf("the new program does not report version %s", {version})
                .message()};
  }
  return {VersionCheck::kReported, ""};
}

std::optional<std::string> reportedVersion(
    const fs::path& program, std::chrono::milliseconds timeout,
    const std::optional<ServiceUser>& user) {
  return versionSaid(runForVersion(program, timeout, user));
}

}  // namespace vorlo::service
