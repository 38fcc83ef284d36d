// The integrations' processes on Windows: each program runs in a named job
// object of its own (integration_job.h), kept here while the service runs,
// under a token restricted to the integration's identity, which may change
// only its logs/ and data/<name>/ folders. The identity comes from the
// integration's name, so a removal or a purge has no id to give back.
#include <map>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "platform/platform.h"
#include "service/run/integration_host.h"
#include "service/run/integration_job.h"
#include "service/store/manifest.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutputName = "output.log";
// How long the end of a job waits once it was ended.
constexpr std::chrono::milliseconds kAfterEnd{1000};
// The weight of an even share of the processor, Windows' own default.
constexpr std::uint64_t kEvenWeight = 100;

JobLimits jobLimits(const ResourceLimits& limits) {
  JobLimits job;
  if (limits.pidsMax > 0) job.processes = static_cast<unsigned>(limits.pidsMax);
  if (limits.memoryMax > 0) job.memoryBytes = limits.memoryMax;
  // An even share is what every job has without one; only another weight is
  // set.
  if (limits.cpuWeight > 0 && limits.cpuWeight != kEvenWeight) {
    job.cpuWeight = static_cast<unsigned>(limits.cpuWeight);
  }
  return job;
}

}  // namespace

struct IntegrationHost::State {
  std::mutex mutex;
  // The job of each integration last started, until it is ended.
  std::map<std::string, IntegrationJob> jobs;

  // Takes the job of `name` out of `jobs`; nullopt when it has none.
  std::optional<IntegrationJob> take(const std::string& name) {
    std::lock_guard lock(mutex);
    const auto found = jobs.find(name);
    if (found == jobs.end()) return std::nullopt;
    std::optional<IntegrationJob> job(std::move(found->second));
    jobs.erase(found);
    return job;
  }
};

IntegrationHost::IntegrationHost(HostSettings settings, OutputPump& pump)
    : settings_(std::move(settings)),
      pump_(pump),
      state_(std::make_unique<State>()) {}

// Closing the jobs ends what still runs in them.
IntegrationHost::~IntegrationHost() = default;

void IntegrationHost::open() {
  // The root's rights are set where the service is installed; the
  // integrations' identities need nothing made.
}

Status IntegrationHost::prepareFiles(const std::string& name,
                                     const fs::path& directory) {
  // The program files are the service's: the integration's token may read
  // and run them, and write only where its identity was granted it.
  return grantIntegrationProgram(directory, name);
}

Result<ProcessId> IntegrationHost::launch(const ProgramStart& start) {
  const fs::path logs = start.directory / kLogsName;
  const fs::path home = settings_.root / "data" / start.name;
  for (const fs::path& own : {logs, home}) {
    std::error_code ec;
    fs::create_directories(own, ec);
    if (ec) {
      return fail(
          errorf("creating %s: %s", {platform::pathToUtf8(own), ec.message()}));
    }
    if (auto granted = grantIntegrationFolder(own, start.name); !granted) {
      return fail(granted.error());
    }
  }
  shareConfig(start.name, start.directory / kConfigName);
  // A job that ended before is closed first: its name is taken again.
  (void)state_->take(start.name);
  auto job = IntegrationJob::start(
      JobStart{start.name, start.directory / start.binary, start.directory,
               home, jobLimits(start.limits), true});
  if (!job) return fail(job.error());
  const ProcessId pid = job->pid();
  pump_.add(job->takeOutput(), logs / kOutputName);
  std::lock_guard lock(state_->mutex);
  state_->jobs.insert_or_assign(start.name, std::move(*job));
  return pid;
}

bool IntegrationHost::programRunning(const std::string& name, ProcessId pid) {
  if (pid == 0) return false;
  std::lock_guard lock(state_->mutex);
  const auto found = state_->jobs.find(name);
  return found != state_->jobs.end() &&
         static_cast<ProcessId>(found->second.pid()) == pid &&
         found->second.programRunning();
}

bool IntegrationHost::processesLeft(const std::string& name,
                                    ProcessId /*pid*/) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->jobs.find(name);
  return found != state_->jobs.end() && !found->second.processIds().empty();
}

std::optional<std::string> IntegrationHost::limitReached(
    const std::string& /*name*/) {
  // The job holds its limits itself: a process or a commit beyond them is
  // refused to the program, which goes on with what it has.
  return std::nullopt;
}

void IntegrationHost::endWhole(const std::string& name, ProcessId /*pid*/) {
  if (auto job = state_->take(name)) {
    (void)job->stop(JobEndTimes{std::chrono::milliseconds(0), kAfterEnd});
  }
}

void IntegrationHost::end(const std::vector<ProgramOf>& programs) {
  // Each job is asked and waited for on a thread of its own, so that the
  // lot takes one grace time.
  std::vector<std::jthread> stops;
  for (const ProgramOf& program : programs) {
    auto job = state_->take(program.name);
    if (!job) {
      // None started by this run: one an earlier run left is ended.
      (void)endLeftoverJob(program.name, kAfterEnd);
      continue;
    }
    stops.emplace_back([this, taken = std::move(*job)]() mutable {
      (void)taken.stop(JobEndTimes{settings_.grace, kAfterEnd});
    });
  }
}

void IntegrationHost::endLeftovers() {
  // Only the jobs of the integrations of this root, by their names.
  std::error_code ec;
  for (fs::directory_iterator it(settings_.root / "integrations", ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathToUtf8(it->path().filename());
    auto ended = endLeftoverJob(name, kAfterEnd);
    if (!ended) {
      settings_.note(
          "ending the job " + name +
          " left by an earlier run failed: " + ended.error().message());
    } else if (*ended) {
      settings_.note("ended the job of " + name +
                     " left running by an earlier run");
    }
  }
}

void IntegrationHost::forget(const std::string& name) {
  (void)state_->take(name);
}

void IntegrationHost::removeLeftFiles(const std::string& /*name*/) {
  // Its temporary files are in its own data folder (its TEMP): none lie in
  // places it shares.
}

std::string IntegrationHost::identityOf(const std::string& /*name*/) const {
  return {};
}

Status IntegrationHost::clearIdentity(const std::string& /*name*/) {
  return {};
}

void IntegrationHost::clearUnrecordedData() {
  // An identity is never handed to another integration: nothing of one can
  // reach the next.
}

void IntegrationHost::shareConfig(const std::string& name,
                                  const fs::path& config) const {
  if (auto granted = grantIntegrationRead(config, name); !granted) {
    settings_.note(granted.error().message());
  }
}

}  // namespace vorlo::service
