#include "service/run/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/format.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "service/run/cgroup.h"
#include "service/store/durable_file.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

// The state letter and the process group of `pid` from /proc, or nullopt
// when there is no such process.
std::optional<std::pair<char, pid_t>> procStat(const std::string& pid) {
  auto text = readWholeFile("/proc/" + pid + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) S ppid pgrp ...": the name may hold anything, so the fields
  // are read after its last parenthesis.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long parent = 0;
  long group = 0;
  if (std::sscanf(text->c_str() + close + 1, " %c %ld %ld", &state, &parent,
                  &group) != 3) {
    return std::nullopt;
  }
  return std::pair{state, static_cast<pid_t>(group)};
}

// True when `pid` exists and has not ended. A process that has ended but
// was not reaped (a zombie whose parent does not wait for it) counts as
// ended.
bool liveProcess(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const auto stat = procStat(std::to_string(pid));
  return !stat || stat->first != 'Z';
}

// Calls `visit` with the id of every process in /proc.
template <typename Visit>
void forEachProcess(const Visit& visit) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    visit(name);
  }
}

// The live members of the process group `group`.
std::vector<pid_t> groupMembers(pid_t group) {
  std::vector<pid_t> members;
  if (group <= 0) return members;
  if (::kill(-group, 0) != 0 && errno != EPERM) return members;
  forEachProcess([&](const std::string& name) {
    const auto stat = procStat(name);
    if (stat && stat->second == group && stat->first != 'Z') {
      members.push_back(static_cast<pid_t>(std::stol(name)));
    }
  });
  return members;
}

// Reaps `pid` when it is an ended child of ours.
void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

// What the child does between fork and exec. Only async-signal-safe calls:
// the service has other threads, whose locks the child's copy may hold.
// Identities are changed by raw system calls, which act on the calling
// thread alone, the only one the child has. On failure the step's errno
// goes to `report` and the child exits.
// The first step number of a confinement's steps in a failure report.
constexpr int kConfineStepBase = 100;

[[noreturn]] void runChild(const LaunchRequest& launch,
                           const ConfinePlan* confine, const char* program,
                           const char* workingDir, char* const argv[],
                           char* const envp[], int input, int report) {
  const auto failStep = [report](int step) {
    const int error[2] = {step, errno};
    [[maybe_unused]] const ssize_t ignored =
        ::write(report, error, sizeof error);
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(signal, &defaults, nullptr);
  }
  if (::setsid() < 0) failStep(0);
  if (launch.cgroupProcs >= 0 && ::write(launch.cgroupProcs, "0", 1) != 1) {
    failStep(1);
  }
  for (const int procs : launch.moreCgroupProcs) {
    if (::write(procs, "0", 1) != 1) failStep(1);
  }
  if (confine != nullptr) {
    if (const int failed = runConfinement(*confine); failed >= 0) {
      failStep(kConfineStepBase + failed);
    }
  }
  if (launch.runAs) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, launch.runAs->group, launch.runAs->group,
                  launch.runAs->group) != 0 ||
        ::syscall(SYS_setresuid, launch.runAs->user, launch.runAs->user,
                  launch.runAs->user) != 0) {
      failStep(2);
    }
    // Owned by its user now, so not the service's, and shared with none.
    if (!joinNewSessionKeyring()) failStep(6);
  }
  if (::chdir(workingDir) != 0) failStep(3);
  if (::dup2(input, STDIN_FILENO) < 0 ||
      ::dup2(launch.output, STDOUT_FILENO) < 0 ||
      ::dup2(launch.output, STDERR_FILENO) < 0) {
    failStep(4);
  }
  // Nothing else of the service: its listening socket, its connections, its
  // files. The report pipe closes itself when the program runs.
  if (report > STDERR_FILENO + 1) {
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0);
  }
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  ::execve(program, argv, envp);
  failStep(5);
  ::_exit(127);
}

}  // namespace

Result<pid_t> launchProcess(const LaunchRequest& launch) {
  const std::string program = launch.program.string();
  const std::string workingDir = launch.workingDir.string();
  std::string argument0 = program;
  char* const argv[] = {argument0.data(), nullptr};
  std::string path = std::string("PATH=") + kLaunchPath;
  std::string home =
      "HOME=" + (launch.home.empty() ? workingDir : launch.home.string());
  std::string lang = "LANG=C.UTF-8";
  char* const envp[] = {path.data(), home.data(), lang.data(), nullptr};

  const platform::UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input) return fail(pathError("opening", "/dev/null"));
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(platform::osError("creating a pipe", errno));
  }
  platform::UniqueFd reportRead(ends[0]);
  platform::UniqueFd reportWrite(ends[1]);
  std::optional<ConfinePlan> plan;
  if (launch.confine) {
    std::vector<std::string> leftOut;
    auto planned = planConfinement(*launch.confine, leftOut);
    if (!planned) return fail(planned.error());
    plan = std::move(*planned);
    if (launch.note) {
      for (const std::string& left : leftOut) {
        std::string line = program + ": ";
        line += left;
        launch.note(line);
      }
    }
  }

  const pid_t pid = ::fork();
  if (pid < 0) return fail(platform::osError("starting " + program, errno));
  if (pid == 0) {
    runChild(launch, plan ? &*plan : nullptr, program.c_str(),
             workingDir.c_str(), argv, envp, input.get(), reportWrite.get());
  }
  reportWrite.reset();
  int error[2] = {0, 0};
  ssize_t got = 0;
  do {
    got = ::read(reportRead.get(), error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;  // the program runs: the pipe closed on exec
  int status = 0;
  ::waitpid(pid, &status, 0);
  static constexpr std::array<const char*, 7> kSteps = {
      "making its session",         "placing it in its cgroup",
      "switching to its user",      "entering its working directory",
      "giving it its output",       "running it",
      "giving it a session keyring"};
  std::string step =
      kSteps[static_cast<std::size_t>(std::clamp(error[0], 0, 6))];
  if (plan && error[0] >= kConfineStepBase &&
      static_cast<std::size_t>(error[0] - kConfineStepBase) <
          plan->steps.size()) {
    const ConfineStep& failed =
        plan->steps[static_cast<std::size_t>(error[0] - kConfineStepBase)];
    step = "confining it" +
           (failed.target.empty() ? std::string() : " at " + failed.target);
  }
  return fail(platform::osError("starting " + program + ": " + step, error[1]));
}

bool processRunning(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, WNOHANG);
  if (waited == pid) return false;
  if (waited == 0) return true;
  if (errno != ECHILD) return false;
  // Not our child: an earlier run of the service started it.
  return liveProcess(pid);
}

std::vector<pid_t> processesOf(const ProcessScope& scope) {
  std::set<pid_t> found;
  for (const pid_t pid : groupMembers(scope.group)) found.insert(pid);
  for (const pid_t pid : cgroupMembers(scope.cgroup)) {
    if (liveProcess(pid)) found.insert(pid);
  }
  if (scope.user) {
    for (const pid_t pid : processesOfUsers(*scope.user, *scope.user)) {
      found.insert(pid);
    }
  }
  return {found.begin(), found.end()};
}

std::vector<pid_t> processesOfUsers(uid_t first, uid_t last) {
  std::vector<pid_t> found;
  forEachProcess([&](const std::string& name) {
    struct stat info {};
    if (::stat(("/proc/" + name).c_str(), &info) != 0 || info.st_uid < first ||
        info.st_uid > last) {
      return;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (liveProcess(pid)) found.push_back(pid);
  });
  return found;
}

void endProcesses(const std::function<std::vector<pid_t>()>& find,
                  const EndTimes& times, const std::vector<pid_t>& groups) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLongestPoll = std::chrono::milliseconds(10);
  // Most programs end within milliseconds of SIGTERM: look often at first.
  auto poll = std::chrono::milliseconds(1);
  std::set<pid_t> seen;
  const auto remaining = [&] {
    for (const pid_t pid : seen) reap(pid);
    auto found = find();
    seen.insert(found.begin(), found.end());
    return found;
  };
  const auto waitUntil = [&](Clock::time_point deadline) {
    while (!remaining().empty()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(poll);
      poll = std::min(poll * 2, kLongestPoll);
    }
    return true;
  };
  const auto signalAll = [&](int signal) {
    for (const pid_t group : groups) {
      if (group > 1 && group != ::getpgrp()) ::kill(-group, signal);
    }
    for (const pid_t pid : remaining()) ::kill(pid, signal);
  };
  signalAll(SIGTERM);
  if (waitUntil(Clock::now() + times.grace)) return;
  signalAll(SIGKILL);
  waitUntil(Clock::now() + times.afterKill);
}

void endScope(const ProcessScope& scope, const EndTimes& times) {
  endProcesses([&scope] { return processesOf(scope); }, times, {scope.group});
  if (!scope.cgroup.empty() && !cgroupMembers(scope.cgroup).empty()) {
    killCgroup(scope.cgroup);
  }
}

}  // namespace vorlo::service
