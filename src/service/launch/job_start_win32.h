// Starting a child of the launcher inside a job object on Windows: the
// program is created suspended, put into the job and only then let run, so
// that nothing it starts is ever outside the job. It gets the standard
// handles given and inherits no handle of the launcher but those passed.
// The service's child and the self-update's version question both start
// their programs this way.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace vorlo::service {

// The standard handles of the program and the creation flags beyond the
// suspended start.
struct JobStart {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  DWORD flags = 0;
};

// Where a start failed, with the system's error code then.
struct JobStartFailure {
  enum class Step {
    kHandles,  // the list of the handles passed could not be made
    kCreate,   // the system would not create the process
    kJob,      // it was created but could not be put into the job or run;
               // it is ended
  };
  Step step = Step::kCreate;
  DWORD code = 0;
};

// Starts `program` with `commandLine` in `job`, inheriting `passed`: the
// handle of the running process (the caller closes it).
std::expected<HANDLE, JobStartFailure> startInJob(
    const std::filesystem::path& program, std::wstring commandLine, HANDLE job,
    std::span<const HANDLE> passed, const JobStart& how);

}  // namespace vorlo::service
