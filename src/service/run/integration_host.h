// What the machine gives the integrations of one service: the processes
// each program runs as, the identity they run under and the rights that
// identity has on the service's folders. The service's logic asks this one
// object; how the system does it is its POSIX or its Windows form.
//
// POSIX (integration_host_posix.cpp): each program leads a process group
// and, where the machine offers one, a cgroup of its own with its limits; a
// service running as root runs it as a user id of its own, confined to its
// own folders (see process.h, cgroup.h, cgroup_limits.h, integration_users.h
// and confinement.h).
//
// Windows (integration_host_win32.cpp): each program runs in a named job
// object of its own, under a token restricted to its own identity, the
// service SID of "NT SERVICE\installer-service-<name>"; that identity may
// read and run its version folder, write only its logs/ and data/<name>/
// folders and nothing of the service's root or of another integration (see
// integration_job.h).
//
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "service/run/integration_ids.h"
#include "service/run/output_log.h"
#include "service/run/resource_limits.h"

namespace vorlo::service {

// A process id of the system; 0 for none.
using ProcessId = std::int64_t;

struct HostSettings {
  std::filesystem::path root;   // the service's root folder
  std::filesystem::path store;  // the build store
  // Whether a launcher started the service (it shares its cgroup).
  bool launched = false;
  IdRange integrationIds = kDefaultIntegrationIds;
  // How long ending an integration waits after asking it to end.
  std::chrono::milliseconds grace{5000};
  std::function<void(const std::string&)> note = [](const std::string&) {};
};

// One integration's program to start.
struct ProgramStart {
  std::string name;
  std::string version;
  std::filesystem::path directory;  // its version folder, also its working one
  std::string binary;               // the program, relative to `directory`
  // Device files below /dev/ it may use (POSIX).
  std::vector<std::string> devices;
  ResourceLimits limits;
};

// A program of an integration as the service last started it.
struct ProgramOf {
  std::string name;
  ProcessId pid = 0;  // 0 when none runs
};

class IntegrationHost {
 public:
  // The output of every program started is appended by `pump`, which must
  // outlive the host.
  IntegrationHost(HostSettings settings, OutputPump& pump);
  // Gives back what the machine holds for integrations that no longer run.
  // On Windows the integrations still running end with it.
  ~IntegrationHost();
  IntegrationHost(const IntegrationHost&) = delete;
  IntegrationHost& operator=(const IntegrationHost&) = delete;

  // Finds what the machine offers for keeping the integrations apart and
  // closes the service's folders to them; notes what the machine refuses.
  void open();

  // Readies the version folder `directory` of `name` before its files are
  // checked: gives `name` its identity and makes the program files the
  // service's, read-only to it.
  [[nodiscard]] Status prepareFiles(const std::string& name,
                                    const std::filesystem::path& directory);

  // Starts the program of `start` in its own processes, as its identity, its
  // output (standard output and error) going to logs/output.log of its
  // version folder. Returns its process id once it runs; on failure nothing
  // of it runs.
  [[nodiscard]] Result<ProcessId> launch(const ProgramStart& start);

  // True while the program `pid` that `name` last started runs. An ended
  // child is collected here.
  bool programRunning(const std::string& name, ProcessId pid);

  // True when processes of `name` run beside or after its program `pid`.
  bool processesLeft(const std::string& name, ProcessId pid);

  // The limit `name` ran into since the last look ("its limit of 512
  // tasks"); nullopt when none.
  std::optional<std::string> limitReached(const std::string& name);
  // Ends every process of `name` at once, without asking, after it ran into
  // a limit.
  void endWhole(const std::string& name, ProcessId pid);

  // Ends every process of `programs`: asks each to end, and ends what still
  // runs once the grace time has passed, one grace time for them all.
  void end(const std::vector<ProgramOf>& programs);

  // Ends what an earlier run of the service left running of any
  // integration.
  void endLeftovers();

  // Drops what the machine held for `name`'s processes (its cgroups and
  // their limits, its job) once it is removed or purged.
  void forget(const std::string& name);

  // After a removal of `name`'s version: removes what its identity left in
  // the places every user may write to, and notes it.
  void removeLeftFiles(const std::string& name);

  // The identity `name` holds that a purge gives back ("user id 60100"), or
  // "" when it holds none of its own.
  std::string identityOf(const std::string& name) const;
  // At a purge of `name`: removes what its identity left in shared places
  // and keeps of it elsewhere (its keyrings), so that none of it reaches an
  // integration given the same identity next. The first failure.
  [[nodiscard]] Status clearIdentity(const std::string& name);

  // At start-up: removes the data of integrations that no longer hold an
  // identity, which one given that identity next must not find.
  void clearUnrecordedData();

  // Makes the configuration file `config` of `name` readable by its
  // identity and by the service alone.
  void shareConfig(const std::string& name,
                   const std::filesystem::path& config) const;

 private:
  // The system's state: its cgroups, user ids, jobs.
  struct State;
  HostSettings settings_;
  OutputPump& pump_;
  std::unique_ptr<State> state_;
};

}  // namespace vorlo::service
