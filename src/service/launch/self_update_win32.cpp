// The self-update's questions to programs on Windows: a program started to
// tell its version, in a job object of its own that is ended once the
// answer is in (or the wait is over), so that nothing it started survives
// the question. The launcher runs as the service's own account here: no
// user is switched to.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "common/format.h"
#include "platform/platform.h"
#include "platform/utf16.h"
#include "service/launch/job_start_win32.h"
#include "service/launch/self_update.h"
#include "service/launch/self_update_system.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordBytes = 4096;
// How long a rename waits for a program that has just ended to let go of
// its file (or for a scanner that opened a new program to close it).
constexpr std::chrono::milliseconds kRenameWait{2000};
constexpr std::chrono::milliseconds kRenameStep{50};

// Closes a handle on every way out.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::string errorText(std::string_view action, const fs::path& program,
                      DWORD code) {
  return std::string(action) + " " + platform::pathToUtf8(program) + ": " +
         platform::windowsErrorText(code);
}

std::string lastErrorText(std::string_view action, const fs::path& program) {
  return errorText(action, program, ::GetLastError());
}

// How a program asked for its version ended.
struct VersionRun {
  // kCannotRun: the system would not start the program itself (not a
  // program of this system, say), as an exec that fails on POSIX.
  enum class End {
    kExited,
    kTimedOut,
    kNotStarted,
    kCannotRun
  } end = End::kNotStarted;
  DWORD status = 0;   // its exit code, when it exited
  std::string said;   // its output, up to kMaxRecordBytes
  std::string error;  // why it did not start
};

// Moves what the pipe holds into `said`, up to kMaxRecordBytes; what comes
// beyond is read and dropped, so that the program never blocks on a full
// pipe.
void drain(HANDLE pipe, std::string& said) {
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ||
        available == 0) {
      return;
    }
    std::array<char, 256> buffer{};
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer.data(),
                    std::min<DWORD>(available, buffer.size()), &got, nullptr) ||
        got == 0) {
      return;
    }
    const std::size_t kept = std::min<std::size_t>(
        got, kMaxRecordBytes - std::min(kMaxRecordBytes, said.size()));
    said.append(buffer.data(), kept);
  }
}

// Starts `program` --version in the job `job`: its standard output and
// error the write end `output`, its input `input`, and no other handle of
// the launcher. The process's handle; nullptr, with run.end and run.error
// set, when it fails.
HANDLE startForVersion(const fs::path& program, HANDLE job, HANDLE input,
                       HANDLE output, VersionRun& run) {
  const std::array<HANDLE, 2> passed{input, output};
  auto started = startInJob(
      program, L"\"" + program.wstring() + L"\" --version", job, passed,
      {.input = input,
       .output = output,
       .error = output,
       .flags = CREATE_NO_WINDOW});
  if (started) return *started;
  const JobStartFailure& failure = started.error();
  if (failure.step == JobStartFailure::Step::kJob) {
    run.error = errorText("putting in its job", program, failure.code);
  } else {
    run.error = errorText("starting", program, failure.code);
  }
  if (failure.step == JobStartFailure::Step::kCreate) {
    run.end = VersionRun::End::kCannotRun;
  }
  return nullptr;
}

// Waits a bounded time for the processes of the ended job `job` to be gone.
void waitForEmptyJob(HANDLE job) {
  constexpr std::chrono::milliseconds kBound{5000};
  const auto until = std::chrono::steady_clock::now() + kBound;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  while (::QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                     &accounting, sizeof accounting, nullptr) &&
         accounting.ActiveProcesses > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

VersionRun runForVersion(const fs::path& program,
                         std::chrono::milliseconds timeout) {
  VersionRun run;
  // Whatever the program starts joins its job, and the job's end (here, or
  // the launcher's own end with the handle's) ends them all.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.valid() ||
      !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits)) {
    run.error = lastErrorText("making a job for", program);
    return run;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    run.error = lastErrorText("piping", program);
    return run;
  }
  OwnedHandle reader(readEnd);
  OwnedHandle writer(writeEnd);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  OwnedHandle input(::CreateFileW(L"NUL", GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr));
  if (!input.valid()) {
    run.error = lastErrorText("opening NUL for", program);
    return run;
  }
  OwnedHandle process(
      startForVersion(program, job.get(), input.get(), writer.get(), run));
  if (!process.valid()) return run;
  writer.reset();
  input.reset();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  while (!ended) {
    drain(reader.get(), run.said);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ended = ::WaitForSingleObject(process.get(),
                                  static_cast<DWORD>(std::min<long long>(
                                      left.count(), 10))) == WAIT_OBJECT_0;
  }
  drain(reader.get(), run.said);
  if (ended && ::GetExitCodeProcess(process.get(), &run.status)) {
    run.end = VersionRun::End::kExited;
  } else {
    run.end = VersionRun::End::kTimedOut;
  }
  // Nothing of it outlives the question: the program itself when it did
  // not answer in time, and whatever it started.
  ::TerminateJobObject(job.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
  waitForEmptyJob(job.get());
  return run;
}

// The version in the answer "installer-service <version>\n" of a program
// that exited 0.
std::optional<std::string> versionSaid(const VersionRun& run) {
  if (run.end != VersionRun::End::kExited || run.status != 0) {
    return std::nullopt;
  }
  return versionInAnswer(run.said);
}

}  // namespace

Status createProgramFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::create_directory(folder, ec)) {
    return fail(errorf("creating %s: %s",
                       {folder.string(), ec ? ec.message() : "it exists"}));
  }
  return {};
}

Status renameReplacing(const fs::path& from, const fs::path& to) {
  // A program that has just ended may hold its file a moment longer, and a
  // scanner may have a new program open: both let go within a short while.
  const auto until = std::chrono::steady_clock::now() + kRenameWait;
  while (true) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD code = ::GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= until) {
      return fail(platform::windowsErrorText(code));
    }
    std::this_thread::sleep_for(kRenameStep);
  }
}

std::optional<ServiceUser> userNamed(const std::string&) {
  return std::nullopt;
}

bool becomeUser(const ServiceUser&) { return false; }

// An exit code tells nothing of who ended a program on Windows: an end
// from outside (TerminateProcess) gives whatever code it was given.
bool killedFromOutside(int) { return false; }

bool dieWithParent(pid_t) { return false; }

VersionAnswer checkReportedVersion(const fs::path& program,
                                   const std::string& version,
                                   std::chrono::milliseconds timeout,
                                   const std::optional<ServiceUser>&) {
  const VersionRun run = runForVersion(program, timeout);
  switch (run.end) {
    case VersionRun::End::kNotStarted:
      return {VersionCheck::kInterrupted, run.error};
    case VersionRun::End::kCannotRun:
      return {VersionCheck::kRefused, run.error};
    case VersionRun::End::kTimedOut:
      return {VersionCheck::kRefused,
              "the new program did not answer --version"};
    case VersionRun::End::kExited:
      break;
  }
  if (run.status != 0 || run.said != "installer-service " + version + "\n") {
    return {VersionCheck::kRefused,
            errorf("the new program does not report version %s", {version})
                .message()};
  }
  return {VersionCheck::kReported, ""};
}

std::optional<std::string> reportedVersion(const fs::path& program,
                                           std::chrono::milliseconds timeout,
                                           const std::optional<ServiceUser>&) {
  return versionSaid(runForVersion(program, timeout));
}

}  // namespace vorlo::service
