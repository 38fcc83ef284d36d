#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/service_control.h"

namespace vorlo::service {

struct ServiceControl::State {
  sigset_t signals{};
  int notify = -1;
};

ServiceControl::ServiceControl(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
ServiceControl::ServiceControl(ServiceControl&& other) noexcept = default;
ServiceControl& ServiceControl::operator=(ServiceControl&& other) noexcept =
    default;
ServiceControl::~ServiceControl() = default;

Result<ServiceControl> ServiceControl::take(
    std::optional<std::uintptr_t> notify, std::optional<std::uintptr_t>) {
  auto state = std::make_unique<State>();
  sigemptyset(&state->signals);
  for (const int stop : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) {
    sigaddset(&state->signals, stop);
  }
  pthread_sigmask(SIG_BLOCK, &state->signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (notify) {
    state->notify = static_cast<int>(*notify);
    // The integrations the service starts must not hold the launcher's pipe.
    if (::fcntl(state->notify, F_SETFD, FD_CLOEXEC) != 0) {
      return fail("--notify-fd: " + std::string(strerror(errno)));
    }
  }
  return ServiceControl(std::move(state));
}

bool ServiceControl::stopPending() const {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 ||
                                         sigismember(&pending, SIGINT) == 1);
}

StopRequest ServiceControl::wait() {
  int received = 0;
  sigwait(&state_->signals, &received);
  if (received == SIGUSR1) return {StopRequest::Cause::kUpdate, ""};
  if (received == SIGUSR2) return {StopRequest::Cause::kReleased, ""};
  return {StopRequest::Cause::kStop,
          std::string("signal ") + strsignal(received)};
}

// Signals to the process, not to a thread: pending until the waiting thread
// takes them, also when it has not begun to wait.
void ServiceControl::release() { ::kill(::getpid(), SIGUSR2); }

void ServiceControl::requestUpdate() { ::kill(::getpid(), SIGUSR1); }

bool ServiceControl::launched() const { return state_->notify >= 0; }

Status ServiceControl::notify(const std::string& notice) {
  if (state_->notify < 0) return {};
  const std::string line = notice + "\n";
  if (::write(state_->notify, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    return fail(std::string(strerror(errno)));
  }
  return {};
}

}  // namespace vorlo::service
