#include "service/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/format.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "service/durable_file.h"

extern char** environ;

namespace vorlo::service {
namespace {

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

// True while a member of the process group `group` has not ended.
bool groupExists(pid_t group) {
  if (::kill(-group, 0) != 0 && errno != EPERM) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto stat = procStat(name);
    if (stat && stat->second == group && stat->first != 'Z') return true;
  }
  return false;
}

}  // namespace

Result<pid_t> launchProcess(const LaunchRequest& launch) {
  const std::string program = launch.program.string();
  const std::string workingDir = launch.workingDir.string();
  std::string argument0 = program;
  char* const argv[] = {argument0.data(), nullptr};

  const platform::UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input) return fail(pathError("opening", "/dev/null"));

  // In the child: its own process group, no blocked signals, default
  // dispositions, the working directory, the standard streams, and nothing
  // else of the service (its listening socket, its connections, its files).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, launch.output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, launch.output, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP |
                                            POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes,
                                  argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(platform::osError("starting " + program, error));
  return pid;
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

void stopProcessGroup(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  using Clock = std::chrono::steady_clock;
  constexpr auto kLongestPoll = std::chrono::milliseconds(10);
  // Most programs end within milliseconds of SIGTERM: look often at first.
  auto poll = std::chrono::milliseconds(1);
  const auto wait = [&poll, kLongestPoll] {
    std::this_thread::sleep_for(poll);
    poll = std::min(poll * 2, kLongestPoll);
  };
  const auto ended = [pid] {
    return !processRunning(pid) && !groupExists(pid);
  };
  ::kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (!ended()) {
    if (Clock::now() >= deadline) break;
    wait();
  }
  if (ended()) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  const auto lastDeadline = Clock::now() + std::chrono::seconds(1);
  while (!ended() && Clock::now() < lastDeadline) wait();
}

std::filesystem::path processDirectory(pid_t pid) {
  std::error_code ec;
  auto directory = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return {};
  return directory;
}

}  // namespace vorlo::service
