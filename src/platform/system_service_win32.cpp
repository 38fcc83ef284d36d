// A service of Windows' service control manager. The process's main thread
// hands itself to the control dispatcher (StartServiceCtrlDispatcherW),
// which calls serviceMain on a thread of its own; stop and pre-shutdown
// requests arrive on the dispatcher's thread through controlHandler. A
// process that the service control manager did not start gets
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT from the dispatcher and runs the
// body in the foreground instead; one whose parent is not services.exe (the
// service control manager's process) does not ask the dispatcher at all,
// since Wine's waits 10 s before it says so.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/system_service.h"
#include "platform/utf16.h"

namespace vorlo::platform {
namespace {

DWORD millisecondsOf(std::chrono::milliseconds time) {
  return static_cast<DWORD>(time.count());
}

// The state the service control manager is told, and the thread that moves
// a pending state's checkpoint on while the body works. The checkpoint
// moves only within the time a start or stop may take: a start or stop
// that hangs beyond it shows as stuck.
class ControlManagerStatus final : public ServiceStatus {
 public:
  explicit ControlManagerStatus(const SystemServiceSettings& settings)
      : settings_(settings), ticker_([this] { tick(); }) {}

  ~ControlManagerStatus() override { endTicking(); }

  ControlManagerStatus(const ControlManagerStatus&) = delete;
  ControlManagerStatus& operator=(const ControlManagerStatus&) = delete;

  // The handle RegisterServiceCtrlHandlerExW gave: the start is reported
  // pending from here.
  void attach(SERVICE_STATUS_HANDLE handle) {
    const std::lock_guard lock(mutex_);
    handle_ = handle;
    enter(SERVICE_START_PENDING);
  }

  ServiceMode mode() const override { return ServiceMode::kSystemService; }

  void running() override {
    const std::lock_guard lock(mutex_);
    if (state_ == SERVICE_START_PENDING) enter(SERVICE_RUNNING);
  }

  // A stop was asked for; false when one is already under way.
  bool stopping() {
    const std::lock_guard lock(mutex_);
    if (state_ == SERVICE_STOP_PENDING || state_ == SERVICE_STOPPED) {
      return false;
    }
    enter(SERVICE_STOP_PENDING);
    return true;
  }

  // Tells the current state again (an interrogation).
  void repeat() {
    const std::lock_guard lock(mutex_);
    report();
  }

  // The body returned `status`: the service has stopped. Nothing is
  // reported after this; the process is expected to end.
  void stopped(int status) {
    endTicking();
    const std::lock_guard lock(mutex_);
    exitStatus_ = status;
    enter(SERVICE_STOPPED);
  }

 private:
  // Called with the mutex held.
  void enter(DWORD state) {
    state_ = state;
    checkpoint_ = 0;
    since_ = std::chrono::steady_clock::now();
    report();
    changed_.notify_all();
  }

  // Called with the mutex held.
  void report() {
    if (handle_ == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state_;
    // No control is taken while the start is pending; a stop is asked for
    // once, then only interrogated.
    status.dwControlsAccepted =
        state_ == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN
            : 0;
    const bool pending =
        state_ == SERVICE_START_PENDING || state_ == SERVICE_STOP_PENDING;
    if (pending) {
      status.dwCheckPoint = checkpoint_;
      status.dwWaitHint =
          millisecondsOf(state_ == SERVICE_START_PENDING ? settings_.startTime
                                                         : settings_.stopTime);
    }
    if (state_ == SERVICE_STOPPED && exitStatus_ != 0) {
      // A status other than 0 is a failure: the recovery actions apply.
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus_);
    }
    if (!SetServiceStatus(handle_, &status)) {
      settings_.log("cannot report the service's state: " +
                    windowsErrorText(GetLastError()));
    }
  }

  void tick() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      changed_.wait_for(lock, settings_.checkpointEvery);
      if (ending_) break;
      const bool pending =
          state_ == SERVICE_START_PENDING || state_ == SERVICE_STOP_PENDING;
      const auto allowed = state_ == SERVICE_START_PENDING ? settings_.startTime
                                                           : settings_.stopTime;
      if (pending && std::chrono::steady_clock::now() - since_ < allowed) {
        ++checkpoint_;
        report();
      }
    }
  }

  void endTicking() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
      changed_.notify_all();
    }
    if (ticker_.joinable()) ticker_.join();
  }

  const SystemServiceSettings& settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  DWORD state_ = SERVICE_START_PENDING;
  DWORD checkpoint_ = 0;
  std::chrono::steady_clock::time_point since_ =
      std::chrono::steady_clock::now();
  int exitStatus_ = 0;
  bool ending_ = false;
  std::thread ticker_;
};

// What the dispatcher's callbacks reach: they carry no context of their own
// but the handler's, and one process runs one service.
struct ServiceRun {
  const SystemServiceSettings& settings;
  const std::function<int(ServiceStatus&)>& body;
  const std::function<void()>& stop;
  ControlManagerStatus* status = nullptr;
  int exitStatus = 1;
};
ServiceRun* currentRun = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, void* eventData,
                            void* context) {
  (void)eventType;
  (void)eventData;
  auto& run = *static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      if (run.status->stopping()) {
        run.settings.log(control == SERVICE_CONTROL_STOP
                             ? "stop requested by the service control manager"
                             : "the system is shutting down");
        run.stop();
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      run.status->repeat();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Owns a handle of the service control manager.
struct ScHandle {
  SC_HANDLE handle;
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

// The service's own recovery actions (an installer may not set them):
// started again `restartDelay` after every failure, the count of failures
// starting afresh after a day without one; a stop with an exit code other
// than 0 counts as a failure, not only a crash. And the time a shutdown
// gives the service to stop what it runs.
void setRecovery(const SystemServiceSettings& settings) {
  const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) {
    settings.log("cannot set the recovery actions: " +
                 windowsErrorText(GetLastError()));
    return;
  }
  const std::wstring name = wideFromUtf8(settings.name);
  // A restart action needs the right to start the service.
  const ScHandle service(OpenServiceW(manager.handle, name.c_str(),
                                      SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (service.handle == nullptr) {
    settings.log("cannot set the recovery actions: " +
                 windowsErrorText(GetLastError()));
    return;
  }
  SC_ACTION restart{SC_ACTION_RESTART, millisecondsOf(settings.restartDelay)};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 24 * 60 * 60;
  actions.cActions = 1;  // the last action repeats for every later failure
  actions.lpsaActions = &restart;
  if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS,
                             &actions)) {
    settings.log("cannot set the recovery actions: " +
                 windowsErrorText(GetLastError()));
  } else {
    settings.log("recovery actions set: started again " +
                 std::to_string(settings.restartDelay.count()) +
                 " ms after every failure");
  }
  SERVICE_FAILURE_ACTIONS_FLAG onFailedStop{TRUE};
  if (!ChangeServiceConfig2W(
          service.handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onFailedStop)) {
    settings.log("cannot make a failed stop count as a failure: " +
                 windowsErrorText(GetLastError()));
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown{millisecondsOf(settings.stopTime)};
  if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                             &preshutdown)) {
    settings.log("cannot set the pre-shutdown time: " +
                 windowsErrorText(GetLastError()));
  }
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  (void)argc;
  (void)argv;
  ServiceRun& run = *currentRun;
  ControlManagerStatus status(run.settings);
  run.status = &status;
  const std::wstring name = wideFromUtf8(run.settings.name);
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, &run);
  if (handle == nullptr) {
    run.settings.log("cannot register with the service control manager: " +
                     windowsErrorText(GetLastError()));
    run.exitStatus = 1;
    return;
  }
  status.attach(handle);
  setRecovery(run.settings);
  run.exitStatus = run.body(status);
  status.stopped(run.exitStatus);
}

class ForegroundStatus final : public ServiceStatus {
 public:
  ServiceMode mode() const override { return ServiceMode::kForeground; }
  void running() override {}
};

const std::function<void()>* consoleStop = nullptr;

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (consoleStop != nullptr) (*consoleStop)();
      return TRUE;
    default:
      return FALSE;
  }
}

// Whether the parent of this process is the service control manager's.
bool startedByControlManager() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // let the dispatcher say
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  bool byManager = false;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && parent != 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == parent) {
      byManager = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
    }
  }
  CloseHandle(snapshot);
  return byManager;
}

}  // namespace

int runAsSystemService(const SystemServiceSettings& settings,
                       const std::function<int(ServiceStatus&)>& body,
                       const std::function<void()>& stop) {
  if (startedByControlManager()) {
    ServiceRun run{settings, body, stop};
    currentRun = &run;
    std::wstring name = wideFromUtf8(settings.name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain},
                                    {nullptr, nullptr}};
    const bool dispatched = StartServiceCtrlDispatcherW(table) != FALSE;
    const DWORD error = GetLastError();
    currentRun = nullptr;
    if (dispatched) return run.exitStatus;
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      settings.log("cannot reach the service control manager: " +
                   windowsErrorText(error));
      return 1;
    }
  }
  consoleStop = &stop;
  SetConsoleCtrlHandler(consoleHandler, TRUE);
  ForegroundStatus status;
  const int exitStatus = body(status);
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  consoleStop = nullptr;
  return exitStatus;
}

}  // namespace vorlo::platform
