#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <expected>
#include <optional>
#include <thread>

#include "platform/unique_fd.h"
#include "service/launch/launcher.h"
#include "service/launch/launcher_update.h"
#include "service/launch/launcher_wait.h"
#include "service/launch/self_update.h"
#include "service/store/lock_file.h"
#include "service/store/manifest.h"
#include "service/store/names.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

// The lock file in the program's directory that the running launcher holds.
constexpr const char* kLauncherLockName = "launcher.lock";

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

  const pid_t launcher = ::getpid();
  // A stop signal held back across the fork reaches each side only once it
  // knows what to do with it: the child with the default action (it ends),
  // the launcher once it knows the child to pass it on to. Caught in the
  // child before it reset its handler, the signal would be lost there.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // dup2 onto itself would keep the close-on-exec flag.
    if (writeEnd.get() == kNotifyFd ? ::fcntl(kNotifyFd, F_SETFD, 0) != 0
                                    : ::dup2(writeEnd.get(), kNotifyFd) < 0) {
      ::_exit(127);
    }
    if (identity && !becomeUser(*identity)) ::_exit(126);
    if (!dieWithParent(launcher)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  runningChild = pid;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (stopRequested) ::kill(pid, SIGTERM);
  return Child{pid, std::move(readEnd)};
}

// What one run of the service reported and how it ended.
struct RunOutcome {
  bool ready = false;
  bool settled = false;   // it ran the settling time after "ready"
  bool timedOut = false;  // killed for not reporting "ready" in time
  std::string updateTo;   // the version it asked to be applied
  int status = 0;         // wait status
};

// How long one run of a newly swapped-in program is watched: it must report
// "ready" by `readyBy` and then keep running for `settle`.
struct Trial {
  std::chrono::steady_clock::time_point readyBy;
  std::chrono::milliseconds settle{0};
};

// Reads the notices of one child.
class NoticeReader {
 public:
  explicit NoticeReader(int fd) : fd_(fd) {}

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
  std::string pending_;
  bool open_ = true;
};

// Reads notices until the child ends, and what it wrote before it ended.
// On a `trial`, a child that has not reported "ready" in time is killed, and
// `onSettled` is called once it has run the settling time after "ready".
RunOutcome watch(Child& child, const std::optional<Trial>& trial,
                 const std::function<void()>& onReady,
                 const std::function<void()>& onSettled) {
  RunOutcome outcome;
  NoticeReader notices(child.notices.get());
  std::optional<std::chrono::steady_clock::time_point> settledAt;
  bool readyTold = false;
  while (true) {
    if (!notices.readFor(100, outcome) && notices.closed()) {
      // The pipe closed while the child may still run: wait without it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (outcome.ready && !readyTold) {
      readyTold = true;
      onReady();
    }
    if (::waitpid(child.pid, &outcome.status, WNOHANG) == child.pid) break;
    if (!trial || outcome.settled) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!outcome.ready && now >= trial->readyBy) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &outcome.status, 0);
      outcome.timedOut = true;
      break;
    }
    if (outcome.ready && !settledAt) settledAt = now + trial->settle;
    if (settledAt && now >= *settledAt) {
      outcome.settled = true;
      onSettled();
    }
  }
  while (notices.readFor(0, outcome)) {
  }
  runningChild = 0;
  return outcome;
}

// True when the child ended before "ready" because another service serves
// its root.
bool rootBusy(const RunOutcome& outcome) {
  return !outcome.ready && WIFEXITED(outcome.status) &&
         WEXITSTATUS(outcome.status) == kLockBusyStatus;
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Locks the program's directory for this launcher, waiting a bounded time
// for another that holds it (or until the launcher is told to stop); the
// exit status when it stays held. Nothing when the lock cannot be used at
// all (a directory this launcher cannot write, where it could not apply an
// update either): the launcher goes on, and the service's own lock of its
// root still keeps a second one off.
std::expected<std::optional<HeldLock>, int> lockProgramDirectory(
    const LauncherSettings& settings) {
  const LockWait wait{.bound = settings.lockWait,
                      .waiting =
                          [&](std::optional<pid_t> holder) {
                            settings.log("waiting for the launcher that runs " +
                                         settings.program.string() +
                                         pidNote(holder) + " to end");
                          },
                      .giveUp = [] { return stopRequested != 0; }};
  auto lock =
      lockExclusively(settings.program.parent_path(), kLauncherLockName, wait);
  if (lock) return std::optional<HeldLock>(std::move(*lock));
  if (lock.error().busy && stopRequested) {
    settings.log("stopped while waiting for " + settings.program.string());
    return std::unexpected(0);
  }
  if (lock.error().busy) {
    settings.log("another launcher runs " + settings.program.string() +
                 pidNote(lock.error().holder) + "; this one ends");
    return std::unexpected(kLockBusyStatus);
  }
  settings.log("cannot lock the program's directory (" +
               lock.error().error.message() + "); going on without");
  return std::optional<HeldLock>();
}

}  // namespace

void stopLauncher() { passStopSignalOn(SIGTERM); }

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
  if (!settings.packaged.empty()) {
    // The launcher's own directory, made on the first start.
    std::error_code ec;
    fs::create_directories(settings.program.parent_path(), ec);
    if (ec) {
      settings.log("cannot create " + settings.program.parent_path().string() +
                   ": " + ec.message());
      return 1;
    }
  }
  // Held until the launcher ends; before anything in the directory changes.
  const auto lock = lockProgramDirectory(settings);
  if (!lock) return lock.error();
  const ProgramFiles files(settings.program);
  settleAtStart(settings, files, identity);
  bool served = false;
  const auto serving = [&] {
    if (!served) settings.serving();
    served = true;
  };
  if (!waitForFiles(
          settings, [] { return stopRequested != 0; }, serving)) {
    settings.log("stopped while waiting");
    return 0;
  }
  while (true) {
    // A stop that came while the launcher prepared (compared the programs,
    // applied an update) starts no service.
    if (stopRequested) {
      settings.log("stopped before installer-service started");
      return 0;
    }
    auto child = startChild(settings, identity);
    if (!child) {
      settings.log("cannot start " + settings.program.string());
      return 1;
    }
    const bool onTrial = swapPending(files);
    const std::string trialVersion = onTrial ? pendingVersion(files) : "";
    std::optional<Trial> trial;
    if (onTrial) {
      trial = Trial{std::chrono::steady_clock::now() + settings.readyTimeout,
                    settings.settleTime};
    }
    const RunOutcome outcome = watch(*child, trial, serving, [&] {
      confirmSwap(files);
      settings.log("installer-service updated to " + trialVersion);
    });
    if (onTrial && !outcome.settled) {
      const TrialRun run{.ready = outcome.ready,
                         .timedOut = outcome.timedOut,
                         .endedWell = WIFEXITED(outcome.status) &&
                                      WEXITSTATUS(outcome.status) == 0,
                         .rootBusy = rootBusy(outcome),
                         .fromOutside = stopRequested != 0 ||
                                        killedFromOutside(outcome.status)};
      switch (endTrial(settings, files, trialVersion, run)) {
        case TrialEnd::kKept:
          break;
        case TrialEnd::kRolledBack:
          if (stopRequested) return exitStatusOf(outcome.status);
          continue;  // the previous program serves again
        case TrialEnd::kStuck:
          return 1;
      }
    }
    if (stopRequested) return exitStatusOf(outcome.status);
    if (!outcome.updateTo.empty() && exitStatusOf(outcome.status) == 0) {
      settings.log("applying installer update " + outcome.updateTo);
      if (auto applied =
              applyStagedBuild(settings, files, outcome.updateTo, identity,
                               [] { return stopRequested != 0; });
          !applied) {
        settings.log("installer update " + outcome.updateTo +
                     " not applied: " + applied.error().message() +
                     "; the current program goes on serving");
      }
      if (stopRequested) return 0;
      continue;
    }
    if (rootBusy(outcome)) {
      settings.log(
          "installer-service did not start: another installer "
          "service serves its root");
    }
    return exitStatusOf(outcome.status);
  }
}

}  // namespace vorlo::service
