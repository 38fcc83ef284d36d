// The installer service's work, apart from its transport: it owns the
// integrations of one machine, fetches their builds from a build store,
// installs, configures, starts and stops them, and keeps its record of what
// is installed and running on disk.
//
// Layout below the root directory:
//   state.json                           what is installed and meant to run
//   cache/<name>/<version>/              downloaded, verified builds: the
//                                        installed one (the last good build)
//                                        and the one being installed
//   integrations/<name>/<version>/       an installed version: the build's
//                                        files, manifest.json, config.json
//                                        (root's, read-only to the
//                                        integration) and logs/ (its own;
//                                        logs/output.log receives the
//                                        program's output, rotated to
//                                        output.log.1, .2, ...)
//   verified/<name>/<version>/           the manifest the installed files
//                                        are checked against before a start
//   data/<name>/                         the integration's own data, its
//                                        HOME (kept across versions and
//                                        after "remove", until "purge")
//   staged/installer-service/<version>/  a newer build of the service itself
//
// The build store holds <store>/<name>/<version>/manifest.json with the
// build's files beside it; <store>/installer-service/ holds builds of the
// service.
//
// Every public operation may be called from any thread. Requests for one
// integration are handled one at a time; no lock is held while a request
// waits for processes to end or reads and writes files (copies a build,
// checks its files, removes them, writes the state file), so "info",
// requests for other integrations and supervision go on meanwhile.
//
// Each integration runs in processes of its own, under an identity of its
// own, as the machine offers them (see integration_host.h).
//
// Integrations that end on their own while they are meant to run are started
// again by supervise(), after a delay that grows with each restart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "service/run/integration_host.h"
#include "service/run/integration_ids.h"
#include "service/run/output_log.h"
#include "service/run/resource_limits.h"
#include "service/store/manifest.h"
#include "service/store/state_file.h"
#include "wire/records.h"

namespace vorlo::service {

// The service's own version text.
inline constexpr std::string_view kServiceVersion = "v1.0.0";
// The store folder of the service's own builds.
inline constexpr std::string_view kSelfName = "installer-service";

// When an integration that ended on its own is started again: `first` after
// the first end, doubling up to `longest`; back to `first` once it had run
// for `resetAfter`.
struct RestartPolicy {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{60000};
  std::chrono::milliseconds resetAfter{60000};
};

// The delay before the next start of a program that ended after running
// for `ran`, when the delay before its previous start was `previous` (zero
// when it had not been restarted).
std::chrono::milliseconds nextRestartDelay(const RestartPolicy& policy,
                                           std::chrono::milliseconds previous,
                                           std::chrono::milliseconds ran);

using SteadyTime = std::chrono::steady_clock::time_point;

struct ServiceSettings {
  std::filesystem::path root;
  std::filesystem::path store;
  std::string version = std::string(kServiceVersion);
  // How long "stop" waits after asking a program to end before it ends it.
  std::chrono::milliseconds grace{5000};
  RestartPolicy restart;
  RotationSettings output;
  // The ids integrations run as, when the service runs as root.
  IdRange integrationIds = kDefaultIntegrationIds;
  // Each integration's share of the machine: the defaults and the most a
  // build may ask for.
  LimitBounds limits;
  // PEM Ed25519 public key that builds must be signed with; empty: none.
  std::string signingKey;
  // Whether a launcher applies the staged builds of the service, and the
  // directory of the service's program, where it records failed ones.
  bool launched = false;
  std::filesystem::path programDirectory;
  // Where the service reports what it does beside the replies (its log);
  // called from any thread.
  std::function<void(const std::string&)> note = [](const std::string&) {};
  // The clock of restart delays (its monotonic time); tests drive it.
  std::reference_wrapper<Clock> clock = systemClock();
};

// The outcome of one request: the HTTP status, the message and, on success,
// the data block.
struct Reply {
  int status = 200;
  std::string message;
  std::optional<InstallerData> data;
};

class InstallerService {
 public:
  // Opens the service's state below `settings.root` (created when missing),
  // clears what an interrupted run left half-written and ends integration
  // processes an earlier run of the service left behind. Starts nothing:
  // resume() does. Fails when the state cannot be read.
  [[nodiscard]] static Result<std::unique_ptr<InstallerService>> open(
      ServiceSettings settings);

  // Starts again the integrations that were running. The service calls it
  // once it holds its port, so that no integration it runs can take the
  // port first.
  void resume();

  ~InstallerService();
  InstallerService(const InstallerService&) = delete;
  InstallerService& operator=(const InstallerService&) = delete;

  // GET info: the service's version and every installed integration.
  Reply info();
  // GET update: looks for a newer build of the service, verifies and stages
  // it for the launcher. When one is staged, stagedSelf() tells which. A
  // build that did not come up before is not staged again.
  Reply update();

  // The program of the newest staged build of the service and its version,
  // after update() has staged one; nullopt otherwise.
  struct StagedSelf {
    std::filesystem::path program;
    std::string version;
  };
  std::optional<StagedSelf> stagedSelf();
  // One action of the installer interface, answered at /api/v1/<name>: a
  // GET action takes no request, a POST action a JSON request.
  enum class Method { kGet, kPost };
  struct Action {
    std::string_view name;
    Method method;
    // Carries the action out; called by action() only, which checks the
    // request and takes the lock first.
    Reply (*run)(InstallerService& service, const InstallerRequest& request);
  };
  // Every action of the interface: the one table that the routes of the
  // front end and action() follow.
  static std::span<const Action> actions();

  // Carries out the action `name` with `request` (empty for a GET action).
  // An unknown action gives 404.
  Reply action(std::string_view name, const InstallerRequest& request);

  // Stops every running integration and keeps the record of which were
  // running, so that the next open() starts them again. Called when the
  // service shuts down; later requests still work.
  void stopAll();

  // Notices integrations that ended on their own while meant to run and
  // starts them when their delay has passed (by settings.clock). Called
  // every fraction of a second by the service's supervision thread.
  void supervise();

  // Starts a thread that calls supervise() every `period` until stopAll()
  // or the destructor.
  void startSupervising(std::chrono::milliseconds period);

 private:
  struct Installed : StateEntry {
    // While the program is meant to run but ended: when it starts again.
    std::optional<SteadyTime> restartAt;
    std::chrono::milliseconds lastDelay{0};
    SteadyTime startedAt{};
  };

  explicit InstallerService(ServiceSettings settings);

  // Waits until no request is handled for `key`, then marks it busy for
  // its lifetime. Made and ended with mutex_ held (by `lock`).
  class Claim {
   public:
    Claim(InstallerService& service, std::unique_lock<std::mutex>& lock,
          std::string key);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    InstallerService& service_;
    std::string key_;
  };
  // update() without the lock: finds, verifies and stages the newest
  // build of the service that may be applied.
  struct StagedUpdate {
    // A reply that stages nothing converts.
    StagedUpdate(Reply answer, std::optional<StagedSelf> build = {})
        : reply(std::move(answer)), staged(std::move(build)) {}
    Reply reply;
    std::optional<StagedSelf> staged;
  };
  StagedUpdate stageUpdate();

  [[nodiscard]] Status loadState();
  // Removes version directories that the state does not list.
  void removeUninstalledVersions();
  // Writes the state file from what installed_ holds now. mutex_ is held by
  // the caller and released while the file is written; a write that a
  // newer one overtook is not made (the newer one holds its change). When
  // the write fails (a full disk) the record on disk is behind what was
  // done: the failure is noted once, and supervise() writes it again until
  // it succeeds.
  Status saveState();
  // Writes the state file again after a change whose save failed was undone
  // in installed_, so that the record on disk never keeps the undone change
  // when a newer save that held it succeeded.
  void saveUndone();
  // " (<what>; it is saved again as soon as it can be)" for a reply whose
  // action was done when its record failed, or "" when it succeeded.
  std::string recordNote(const Status& saved, std::string_view what) const;
  void recover();

  Reply list(const InstallerRequest& request);
  Reply getConfig(const InstallerRequest& request);
  Reply saveConfig(const InstallerRequest& request);
  Reply stop(const InstallerRequest& request);
  Reply remove(const InstallerRequest& request);
  Reply download(const InstallerRequest& request);
  Reply install(const InstallerRequest& request);
  Reply start(const InstallerRequest& request);
  // The service's own request beyond the updater's: removes what an
  // integration that is no longer installed kept (its data, its cached
  // builds) and frees its user id, the id last and only when all else went.
  Reply purge(const InstallerRequest& request);

  // What install() does without the lock: copies the downloaded build of
  // `name` `version` into its directory, checking it again, and keeps its
  // verified manifest. Returns the build's binary, or the failure reply.
  std::expected<std::string, Reply> installFiles(const std::string& name,
                                                 const std::string& version);

  // Removes the cached builds of `name` but `kept`. Called without mutex_
  // and with `name` marked busy.
  void pruneCache(const std::string& name, const std::set<std::string>& kept);

  // Whether the program of `name`, `installed`, runs; forgets its process id
  // when it ended. Called with mutex_ held.
  bool runningNow(const std::string& name, Installed& installed);

  // The installed record for the request, or the failure reply (404 unknown,
  // 409 when the request names another version than the installed one).
  std::expected<Installed*, Reply> installedFor(
      const InstallerRequest& request);
  // Starts the program of `name`; the caller records the state. Called
  // with mutex_ held and `name` marked busy; releases mutex_ while the
  // files are checked and the process is made.
  [[nodiscard]] Status startProcess(const std::string& name,
                                    Installed& installed);
  // What startProcess() does without the lock: checks the files of
  // `version` and runs its program.
  struct Launched {
    ProcessId pid = 0;
    std::string binary;
  };
  [[nodiscard]] Result<Launched> launchIntegration(const std::string& name,
                                                   const std::string& version);
  // Starts again, in supervise(), an integration whose restart is due.
  // Called with mutex_ held and `name` marked busy.
  void restart(const std::string& name, Installed& installed, SteadyTime now);
  // Ends every process of `name`. Called with mutex_ held and `name`
  // marked busy; releases mutex_ while it waits.
  void stopProcess(const std::string& name, Installed& installed);
  // The manifest of `name` `version` as it was verified when installed,
  // from the service's own copy (made from the root-only download cache or
  // the build store when an older service installed it without one).
  [[nodiscard]] Result<Manifest> verifiedManifest(const std::string& name,
                                                  const std::string& version);
  // Where that copy is: verified/<name>/<version>/manifest.json, below a
  // directory only the service can write.
  std::filesystem::path verifiedDir(const std::string& name,
                                    const std::string& version) const;
  // Ends every process of `programs`. mutex_ is held by the caller; it is
  // released while this waits and held again when it returns.
  void endUnlocked(const std::vector<ProgramOf>& programs);

  std::filesystem::path versionDir(const std::string& name,
                                   const std::string& version) const;
  std::filesystem::path cacheDir(const std::string& name,
                                 const std::string& version) const;
  std::filesystem::path storeDir(const std::string& name,
                                 const std::string& version) const;

  ServiceSettings settings_;
  // Guards installed_, busy_ and stagedSelf_. Held only briefly: never
  // across file input or output or a wait for processes.
  std::mutex mutex_;
  // The integrations a request is being handled for, with mutex_.
  std::set<std::string> busy_;
  std::condition_variable busyWake_;
  std::map<std::string, Installed> installed_;
  std::optional<StagedSelf> stagedSelf_;
  // False when the state file could not be read whole: then nothing on disk
  // is judged by it.
  bool stateWhole_ = true;
  // Which snapshot of installed_ the state file was last written from:
  // snapshots are numbered under mutex_ and written under stateFileMutex_.
  std::uint64_t stateSnapshots_ = 0;
  std::mutex stateFileMutex_;
  std::uint64_t stateWritten_ = 0;
  Status lastStateWrite_;
  // True while the state file on disk is behind installed_ (its last write
  // failed).
  std::atomic<bool> stateBehind_ = false;
  OutputPump pump_;
  // The integrations' processes and identities; ends before the pump, which
  // reads their output.
  IntegrationHost host_;
  std::mutex supervisionMutex_;
  std::condition_variable supervisionWake_;
  bool supervisionStopping_ = false;
  std::thread supervision_;
};

}  // namespace vorlo::service
