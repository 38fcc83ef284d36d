// An integration's processes on Windows, as one unit: a named job object of
// its own. The program is created suspended, put in the job and only then
// resumed, so that nothing it starts escapes the job; the job allows no
// breakaway and ends every process in it when its last handle closes
// (KILL_ON_JOB_CLOSE), so the integrations end with the service that started
// them, however it ends.
//
// The program runs with no arguments, no window, its standard input the NUL
// device and its standard output and standard error one pipe whose read end
// the service keeps. Only those two handles reach it: they are passed by a
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so no other inheritable handle of the
// service does. Its environment is its own (the system folders as PATH, its
// home as USERPROFILE, HOME, TEMP and TMP), nothing of the service's.
//
// Its identity is the service's token restricted for it, a token that
// Windows checks twice on every access, granting only what both checks
// grant. The first check is against its enabled SIDs: the service's own,
// its user SYSTEM among them, all enabled but Administrators, which may only
// deny; it passes wherever SYSTEM is granted, the system's files and the
// service's root among them. The second is against its restricting SIDs: the
// integration's own identity (the SID Windows gives the service account
// "NT SERVICE\installer-service-<name>") and Everyone, Users, Authenticated
// Users and RESTRICTED, through which Windows grants every program the
// system files it needs. That check is what confines it: only the
// integration's own folders grant its identity; another integration's
// folders and the root (SYSTEM and Administrators only) grant none of those
// SIDs and are refused; system files pass through Users. The token's user
// is still SYSTEM by name but reaches nothing its restricting SIDs are not
// granted, as Windows' own restricted processes are confined. It holds no
// privilege but the one that lets it pass through folders, and needs no
// account, password or profile.
//
// A stop asks the program to end as Windows' own "End task" does: WM_CLOSE to
// every top-level window of the job's processes and WM_QUIT to each of their
// threads. A console program without a window cannot be asked
// (GenerateConsoleCtrlEvent reaches only processes sharing the caller's
// console, and the service has none); whatever still runs after the grace
// time ends with the whole job (TerminateJobObject).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace vorlo::service {

// The limits of one integration's processes, as the job enforces them.
struct JobLimits {
  // Processes alive at once.
  std::optional<unsigned> processes;
  // Memory committed by all its processes together, in bytes.
  std::optional<std::uint64_t> memoryBytes;
  // Its share of the processor against the other integrations, as a
  // weight of 1 to 10000 where 100 is the default (Windows' weight 1 to 9).
  std::optional<unsigned> cpuWeight;
};

struct JobStart {
  std::string name;                  // the integration: names its job
  std::filesystem::path program;     // run directly, with no arguments
  std::filesystem::path workingDir;  // the program's current folder
  std::filesystem::path home;        // its home; the working folder when empty
  JobLimits limits;
  // Runs with the restricted token of the integration; else the service's
  // own (tests).
  bool restricted = true;
};

// The name of the job object of the integration `name`.
std::wstring jobName(const std::string& name);

// The SID Windows gives the service account "NT SERVICE\<account>", as
// text ("S-1-5-80-...").
std::string serviceSid(const std::string& account);

// The SID of the integration `name`'s identity: that of the service account
// installer-service-<name>.
std::string integrationSid(const std::string& name);

// Closes a handle of the system.
struct HandleCloser {
  void operator()(void* handle) const;
};
using TokenHandle = std::unique_ptr<void, HandleCloser>;

// The token the program of the integration `name` runs under: the
// service's own, restricted as above, a primary token.
[[nodiscard]] Result<TokenHandle> integrationToken(const std::string& name);

// How long a stop and an end of the job wait.
struct JobEndTimes {
  std::chrono::milliseconds grace{5000};  // from the ask to the end of the job
  std::chrono::milliseconds afterEnd{1000};
};

class IntegrationJob {
 public:
  // Starts `start.program` in a new job of its name; a leftover job of that
  // name is ended first. Fails with the system's reason when a step fails;
  // then nothing of it runs.
  [[nodiscard]] static Result<IntegrationJob> start(const JobStart& start);

  IntegrationJob(IntegrationJob&& other) noexcept;
  IntegrationJob& operator=(IntegrationJob&& other) noexcept;
  IntegrationJob(const IntegrationJob&) = delete;
  IntegrationJob& operator=(const IntegrationJob&) = delete;
  // Closes the job, which ends whatever still runs in it.
  ~IntegrationJob();

  // The process id of the program started.
  unsigned long pid() const { return pid_; }
  // The read end of the program's output pipe (a C runtime descriptor),
  // handed over once: empty after the first call.
  platform::UniqueFd takeOutput();

  // True while the program started runs; its exit code once it ended.
  bool programRunning() const;
  std::optional<unsigned long> exitCode() const;
  // The ids of every process alive in the job.
  std::vector<unsigned long> processIds() const;

  // Asks every process of the job to end, waits up to `times.grace` for the
  // job to be empty, then ends the whole job and waits up to
  // `times.afterEnd`. True when the job is empty at the end.
  bool stop(const JobEndTimes& times);

 private:
  IntegrationJob(void* job, void* port, void* process, unsigned long pid,
                 platform::UniqueFd output);
  void close();

  void* job_ = nullptr;
  void* port_ = nullptr;  // the completion port of the job's messages
  void* process_ = nullptr;
  unsigned long pid_ = 0;
  platform::UniqueFd output_;
};

// Ends the job an earlier run of the service left for the integration `name`
// and waits up to `bound` for it to be empty. True when there was one.
[[nodiscard]] Result<bool> endLeftoverJob(const std::string& name,
                                          std::chrono::milliseconds bound);

// Gives the identity of the integration `name` the right to change what is
// in `folder` (and below it), besides the rights the folder has.
[[nodiscard]] Status grantIntegrationFolder(const std::filesystem::path& folder,
                                            const std::string& name);

// Gives the identity of the integration `name` the right to read and run
// what is in `folder` (and below it), besides the rights the folder has.
[[nodiscard]] Status grantIntegrationProgram(
    const std::filesystem::path& folder, const std::string& name);

// Gives the identity of the integration `name` the right to read `file`,
// besides the rights the file has.
[[nodiscard]] Status grantIntegrationRead(const std::filesystem::path& file,
                                          const std::string& name);

}  // namespace vorlo::service
