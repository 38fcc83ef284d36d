#include <windows.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/utf16.h"
#include "service/launch/job_start_win32.h"
#include "service/launch/service_child.h"

namespace vorlo::service {
namespace {

// The pause between two looks at a pipe that has nothing yet: an anonymous
// pipe has no readiness to wait on.
constexpr std::chrono::milliseconds kLookStep{10};

Error windowsError(std::string_view action, DWORD code = ::GetLastError()) {
  return Error(std::string(action) + ": " + platform::windowsErrorText(code));
}

// The argument `text` quoted for CommandLineToArgvW and the C runtime:
// backslashes doubled before a quote, quotes escaped.
std::wstring quoted(const std::wstring& text) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring handleText(HANDLE handle) {
  return std::to_wstring(reinterpret_cast<ULONG_PTR>(handle));
}

void closeAll(std::initializer_list<HANDLE> handles) {
  for (const HANDLE handle : handles) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
    }
  }
}

// An inheritable copy of the launcher's standard handle `which`; nullptr
// when the launcher has none (a service of the service control manager
// starts without standard output).
HANDLE inheritableStandard(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(),
                         &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

ServiceChild::ServiceChild(void* job, void* process, void* notices, void* stop)
    : job_(job), process_(process), notices_(notices), stop_(stop) {}

ServiceChild::ServiceChild(ServiceChild&& other) noexcept
    : job_(std::exchange(other.job_, nullptr)),
      process_(std::exchange(other.process_, nullptr)),
      notices_(std::exchange(other.notices_, nullptr)),
      stop_(std::exchange(other.stop_, nullptr)) {}

ServiceChild& ServiceChild::operator=(ServiceChild&& other) noexcept {
  if (this != &other) {
    close();
    job_ = std::exchange(other.job_, nullptr);
    process_ = std::exchange(other.process_, nullptr);
    notices_ = std::exchange(other.notices_, nullptr);
    stop_ = std::exchange(other.stop_, nullptr);
  }
  return *this;
}

ServiceChild::~ServiceChild() { close(); }

void ServiceChild::close() {
  closeAll({job_, process_, notices_, stop_});
  job_ = process_ = notices_ = stop_ = nullptr;
}

Result<ServiceChild> ServiceChild::start(
    const std::filesystem::path& program,
    const std::vector<std::string>& arguments) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return fail(windowsError("creating the service's job"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits)) {
    const Error error = windowsError("limiting the service's job");
    ::CloseHandle(job);
    return fail(error);
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  HANDLE stop = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  if (stop == nullptr || !::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    const Error error = windowsError("creating the service's pipe");
    closeAll({job, stop});
    return fail(error);
  }
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // The service writes its lines where the launcher writes its own: its
  // standard error (the rotated service log, for the service of the service
  // control manager), and its standard output where it has one, else there
  // too.
  const HANDLE errorOut = inheritableStandard(STD_ERROR_HANDLE);
  HANDLE output = inheritableStandard(STD_OUTPUT_HANDLE);
  if (output == nullptr) output = inheritableStandard(STD_ERROR_HANDLE);
  // The child's own handles, once it has them, are closed here.
  struct Passed {
    std::array<HANDLE, 3> handles;
    ~Passed() { closeAll({handles[0], handles[1], handles[2]}); }
  } passedEnds{{writeEnd, errorOut, output}};

  std::wstring commandLine = quoted(program.wstring());
  for (const std::string& argument : arguments) {
    commandLine += L" " + quoted(platform::wideFromUtf8(argument));
  }
  commandLine += L" --notify-fd " + handleText(writeEnd) + L" --stop-event " +
                 handleText(stop);

  std::vector<HANDLE> passed{writeEnd, stop};
  for (const HANDLE standard : {errorOut, output}) {
    if (standard != nullptr) passed.push_back(standard);
  }
  auto started = startInJob(program, commandLine, job, passed,
                            {.output = output, .error = errorOut});
  if (!started) {
    const JobStartFailure& failure = started.error();
    const Error error =
        failure.step == JobStartFailure::Step::kJob
            ? windowsError("putting the service in its job", failure.code)
            : windowsError("starting " + platform::pathToUtf8(program),
                           failure.code);
    closeAll({job, stop, readEnd});
    return fail(error);
  }
  return ServiceChild(job, *started, readEnd, stop);
}

std::optional<std::string> ServiceChild::readNotices(
    std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(notices_, nullptr, 0, nullptr, &available, nullptr)) {
      return std::nullopt;  // the child's end is closed
    }
    if (available > 0) {
      std::string text(std::min<DWORD>(available, 4096), '\0');
      DWORD got = 0;
      if (!::ReadFile(notices_, text.data(), static_cast<DWORD>(text.size()),
                      &got, nullptr)) {
        return std::nullopt;
      }
      text.resize(got);
      return text;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::string();
    std::this_thread::sleep_for(std::min(
        kLookStep,
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
  }
}

unsigned long ServiceChild::pid() const { return ::GetProcessId(process_); }

void ServiceChild::askToStop() { ::SetEvent(stop_); }

void ServiceChild::kill() { ::TerminateJobObject(job_, 1); }

std::optional<unsigned long> ServiceChild::waitEnd(
    std::chrono::milliseconds bound) {
  if (::WaitForSingleObject(process_, static_cast<DWORD>(bound.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
  return code;
}

}  // namespace vorlo::service
