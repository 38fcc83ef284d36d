#include "service/launch/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include "platform/unique_fd.h"
#include "service/launch/self_update.h"
#include "service/store/manifest.h"
#include "service/store/names.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

// The descriptor number the service finds its notification pipe at.
constexpr int kNotifyFd = 3;
constexpr std::size_t kMaxNoticeBytes = 4096;

std::atomic<pid_t> runningChild{0};
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void passStopSignalOn(int signal) {
  stopRequested = 1;
  const pid_t child = runningChild.load();
  if (child > 0) ::kill(child, signal);
}

// One run of the service program.
struct Child {
  pid_t pid = -1;
  platform::UniqueFd notices;
};

std::optional<Child> startChild(const LauncherSettings& settings,
                                const std::optional<ServiceUser>& identity) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  platform::UniqueFd readEnd(ends[0]);
  platform::UniqueFd writeEnd(ends[1]);
  std::vector<std::string> args = {settings.program.string()};
  args.insert(args.end(), settings.arguments.begin(), settings.arguments.end());
  args.insert(args.end(), {"--notify-fd", std::to_string(kNotifyFd)});
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // dup2 onto itself would keep the close-on-exec flag.
    if (writeEnd.get() == kNotifyFd ? ::fcntl(kNotifyFd, F_SETFD, 0) != 0
                                    : ::dup2(writeEnd.get(), kNotifyFd) < 0) {
      ::_exit(127);
    }
    if (identity && !becomeUser(*identity)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  runningChild = pid;
  if (stopRequested) ::kill(pid, SIGTERM);
  return Child{pid, std::move(readEnd)};
}

// What one run of the service reported and how it ended.
struct RunOutcome {
  bool ready = false;
  std::string updateTo;  // the version it asked to be applied
  int status = 0;        // wait status
};

// Reads the notices of one child.
class NoticeReader {
 public:
  NoticeReader(int fd, std::function<void()> onReady)
      : fd_(fd), onReady_(std::move(onReady)) {}

  // Reads what arrives within `timeoutMs`; true when something was read.
  bool readFor(int timeoutMs, RunOutcome& outcome) {
    if (!open_) return false;
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, timeoutMs) <= 0) return false;
    char buffer[512];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) {
      open_ = got < 0 && errno == EINTR;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending_.find('\n'); end != std::string::npos;
         end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line == "ready" && !outcome.ready) {
        outcome.ready = true;
        onReady_();
      } else if (line.starts_with("update ")) {
        outcome.updateTo = line.substr(7);
      }
    }
    if (pending_.size() > kMaxNoticeBytes) pending_.clear();
    return true;
  }

  bool closed() const { return !open_; }

 private:
  int fd_;
  std::function<void()> onReady_;
  std::string pending_;
  bool open_ = true;
};

// Reads notices until the child ends, and what it wrote before it ended.
// With `readyBy`, a child that has not reported "ready" by then is killed.
RunOutcome watch(Child& child,
                 std::optional<std::chrono::steady_clock::time_point> readyBy,
                 const std::function<void()>& onReady) {
  RunOutcome outcome;
  NoticeReader notices(child.notices.get(), onReady);
  while (true) {
    if (!notices.readFor(100, outcome) && notices.closed()) {
      // The pipe closed while the child may still run: wait without it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(child.pid, &outcome.status, WNOHANG) == child.pid) break;
    if (readyBy && !outcome.ready &&
        std::chrono::steady_clock::now() >= *readyBy) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &outcome.status, 0);
      break;
    }
  }
  while (notices.readFor(0, outcome)) {
  }
  runningChild = 0;
  return outcome;
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Copies in, verifies and swaps in the staged build `version`.
Status apply(const LauncherSettings& settings, const ProgramFiles& files,
             const std::string& version,
             const std::optional<ServiceUser>& user) {
  if (!isCanonicalVersion(version)) {
    return fail("the service asked for an update to a malformed version");
  }
  if (!mayApply(files.program.parent_path(), version)) {
    return fail("a build up to " + failedVersion(files.program.parent_path()) +
                " failed before and is not applied again");
  }
  auto verified =
      copyInVerified(settings.staged / version, files, settings.signingKey);
  if (!verified) return fail(verified.error());
  // Asked as the user the service runs as: nothing of a build runs as root.
  if (auto reported = checkReportedVersion(*verified, version,
                                           std::chrono::seconds(15), user);
      !reported) {
    return reported;
  }
  return swapIn(files, *verified, version);
}

}  // namespace

int runLauncher(const LauncherSettings& settings) {
  struct sigaction action {};
  action.sa_handler = passStopSignalOn;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<ServiceUser> identity;
  if (!settings.user.empty()) {
    identity = userNamed(settings.user);
    if (!identity) {
      settings.log("unknown user " + settings.user);
      return 2;
    }
  }
  const ProgramFiles files(settings.program);
  if (swapPending(files)) {
    settings.log("the update to installer-service " + pendingVersion(files) +
                 " did not come up before; going back to the previous "
                 "program");
    if (auto back = rollBack(files); !back) {
      settings.log("going back failed: " + back.error().message());
    }
  }
  while (true) {
    auto child = startChild(settings, identity);
    if (!child) {
      settings.log("cannot start " + settings.program.string());
      return 1;
    }
    const bool trial = swapPending(files);
    const std::string trialVersion = trial ? pendingVersion(files) : "";
    std::optional<std::chrono::steady_clock::time_point> readyBy;
    if (trial)
      readyBy = std::chrono::steady_clock::now() + settings.readyTimeout;
    const RunOutcome outcome = watch(*child, readyBy, [&] {
      if (!trial) return;
      confirmSwap(files);
      settings.log("installer-service updated to " + trialVersion);
    });
    if (stopRequested) return exitStatusOf(outcome.status);
    if (trial && !outcome.ready) {
      settings.log("the update to installer-service " + trialVersion +
                   " did not come up; going back to the previous program");
      if (auto back = rollBack(files); !back) {
        settings.log("going back failed: " + back.error().message());
        return 1;
      }
      continue;
    }
    if (!outcome.updateTo.empty() && exitStatusOf(outcome.status) == 0) {
      settings.log("applying installer update " + outcome.updateTo);
      if (auto applied = apply(settings, files, outcome.updateTo, identity);
          !applied) {
        settings.log("installer update " + outcome.updateTo +
                     " not applied: " + applied.error().message() +
                     "; the current program goes on serving");
        // Every try costs an outage: the same build is not tried again.
        if (isCanonicalVersion(outcome.updateTo)) {
          (void)recordFailure(files, outcome.updateTo);
        }
      }
      continue;
    }
    return exitStatusOf(outcome.status);
  }
}

}  // namespace vorlo::service
