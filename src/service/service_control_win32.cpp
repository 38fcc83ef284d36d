#include <windows.h>

#include <atomic>
#include <string>

#include "platform/utf16.h"
#include "service/service_control.h"

namespace vorlo::service {
namespace {

// The event that a console's Ctrl+C or Ctrl+Break sets: the stop of a
// service started by hand at a console, without a launcher.
std::atomic<HANDLE> consoleStop{nullptr};

BOOL WINAPI onConsoleControl(DWORD control) {
  if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT) return FALSE;
  if (const HANDLE stop = consoleStop.load()) ::SetEvent(stop);
  return TRUE;
}

HANDLE handleOf(std::uintptr_t value) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
}

Error windowsError(const std::string& what) {
  return Error(what + ": " + platform::windowsErrorText(::GetLastError()));
}

}  // namespace

struct ServiceControl::State {
  HANDLE notify = nullptr;   // the launcher's pipe
  HANDLE stop = nullptr;     // the launcher's event
  HANDLE console = nullptr;  // Ctrl+C at a console
  HANDLE update = nullptr;
  HANDLE released = nullptr;

  ~State() {
    if (consoleStop.load() == console) {
      ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
      consoleStop = nullptr;
    }
    for (const HANDLE handle : {notify, stop, console, update, released}) {
      if (handle != nullptr) ::CloseHandle(handle);
    }
  }
};

ServiceControl::ServiceControl(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
ServiceControl::ServiceControl(ServiceControl&& other) noexcept = default;
ServiceControl& ServiceControl::operator=(ServiceControl&& other) noexcept =
    default;
ServiceControl::~ServiceControl() = default;

Result<ServiceControl> ServiceControl::take(
    std::optional<std::uintptr_t> notify,
    std::optional<std::uintptr_t> stopEvent) {
  auto state = std::make_unique<State>();
  // The handles came by inheritance; the integrations must not inherit them
  // in turn. The state owns them from here.
  const auto adopt = [](std::uintptr_t value, const char* option,
                        HANDLE& into) -> Status {
    const HANDLE handle = handleOf(value);
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
      return fail(windowsError(option));
    }
    into = handle;
    return {};
  };
  if (notify) {
    if (auto adopted = adopt(*notify, "--notify-fd", state->notify); !adopted) {
      return fail(adopted.error());
    }
  }
  if (stopEvent) {
    if (auto adopted = adopt(*stopEvent, "--stop-event", state->stop);
        !adopted) {
      return fail(adopted.error());
    }
  }
  state->console = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->update = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->console == nullptr || state->update == nullptr ||
      state->released == nullptr) {
    return fail(windowsError("creating the service's events"));
  }
  consoleStop = state->console;
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
  return ServiceControl(std::move(state));
}

bool ServiceControl::stopPending() const {
  const auto set = [](HANDLE event) {
    return event != nullptr && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  };
  return set(state_->stop) || set(state_->console);
}

StopRequest ServiceControl::wait() {
  // In this order: a stop is seen before an update that came with it.
  HANDLE events[4];
  DWORD count = 0;
  if (state_->stop != nullptr) events[count++] = state_->stop;
  events[count++] = state_->console;
  const DWORD stops = count;
  events[count++] = state_->update;
  events[count++] = state_->released;
  const DWORD which = ::WaitForMultipleObjects(count, events, FALSE, INFINITE);
  if (which >= WAIT_OBJECT_0 && which < WAIT_OBJECT_0 + stops) {
    return {StopRequest::Cause::kStop,
            events[which - WAIT_OBJECT_0] == state_->stop
                ? "the launcher's request"
                : "Ctrl+C at the console"};
  }
  if (which == WAIT_OBJECT_0 + stops) {
    return {StopRequest::Cause::kUpdate, ""};
  }
  return {StopRequest::Cause::kReleased, ""};
}

void ServiceControl::release() { ::SetEvent(state_->released); }

void ServiceControl::requestUpdate() { ::SetEvent(state_->update); }

bool ServiceControl::launched() const { return state_->notify != nullptr; }

Status ServiceControl::notify(const std::string& notice) {
  if (state_->notify == nullptr) return {};
  const std::string line = notice + "\n";
  DWORD written = 0;
  if (!::WriteFile(state_->notify, line.data(), static_cast<DWORD>(line.size()),
                   &written, nullptr) ||
      written != line.size()) {
    return fail(platform::windowsErrorText(::GetLastError()));
  }
  return {};
}

}  // namespace vorlo::service
