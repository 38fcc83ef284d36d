#include "service/launch/job_start_win32.h"

#include <cstddef>
#include <vector>

namespace vorlo::service {

std::expected<HANDLE, JobStartFailure> startInJob(
    const std::filesystem::path& program, std::wstring commandLine, HANDLE job,
    std::span<const HANDLE> passed, const JobStart& how) {
  using Step = JobStartFailure::Step;
  // The attribute list points at this copy until the process is created.
  std::vector<HANDLE> inherited(passed.begin(), passed.end());
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<std::byte> listBuffer(listSize);
  auto* list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = how.input;
  info.StartupInfo.hStdOutput = how.output;
  info.StartupInfo.hStdError = how.error;
  info.lpAttributeList = list;
  PROCESS_INFORMATION created{};
  const bool listed =
      ::InitializeProcThreadAttributeList(list, 1, 0, &listSize);
  const bool attributed =
      listed &&
      ::UpdateProcThreadAttribute(
          list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
          inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  const bool started =
      attributed &&
      ::CreateProcessW(
          program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
          CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | how.flags, nullptr,
          nullptr, &info.StartupInfo, &created);
  const DWORD startCode = started ? 0 : ::GetLastError();
  if (listed) ::DeleteProcThreadAttributeList(list);
  if (!started) {
    return std::unexpected(
        JobStartFailure{.step = attributed ? Step::kCreate : Step::kHandles,
                        .code = startCode});
  }
  if (!::AssignProcessToJobObject(job, created.hProcess) ||
      ::ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(created.hProcess, 1);
    ::CloseHandle(created.hThread);
    ::CloseHandle(created.hProcess);
    return std::unexpected(JobStartFailure{.step = Step::kJob, .code = code});
  }
  ::CloseHandle(created.hThread);
  return created.hProcess;
}

}  // namespace vorlo::service
