/*
 * Tries out a new program binary, puts it in place of the current one and tells a starting service
 * whether it is on trial. The trial runs the candidate twice as a child process, once for its
 * version and once as a service on scratch data. A swap keeps the old binary under a second name,
 * from which it can be renamed back. State between starts lives in one JSON marker under the root:
 * its attempt count turns a first start into a trial and a later one into a rollback, until the
 * marker is removed.
 */
#include "service/self_update.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/format.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "service/durable_file.h"
#include "service/json_checks.h"

extern char** environ;

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerName = "update.json";

fs::path previousOf(const fs::path& program) {
  return fs::path(program.string() + ".previous");
}

// Starts `args` with standard output and error going to `output`.
Result<pid_t> spawn(std::vector<std::string> args, const fs::path& output) {
  // The descriptor itself closes on exec; the copies made by the dup2 actions below do not, so the
  // child keeps only those.
  const platform::UniqueFd out(
      ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return fail(pathError("creating", output));
  // These pointers refer into `args`, which must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with an empty signal mask. A mask inherited from the calling thread could
  // block the SIGTERM that ends the trial.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno.
  const int error =
      ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(platform::osError("starting " + args[0], error));
  return pid;
}

// Waits up to `timeout` for `pid` to end; its wait status, or nullopt when
// it still runs.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // A match also reaps the child, so its pid must not be waited for or signalled afterwards.
    // With a timeout of zero this is a single poll.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string lastLine(const fs::path& file) {
  auto text = readWholeFile(file, std::size_t{1024} * 1024);
  if (!text) return "";
  std::string content = *text;
  while (!content.empty() && content.back() == '\n') content.pop_back();
  // Without a line feed rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  // "a\nb\n\n" gives "b".
  return content.substr(content.rfind('\n') + 1);
}

Status tryOut(const fs::path& program, const std::string& version,
              const TrialSettings& trial) {
  std::error_code ec;
  fs::create_directories(trial.scratch / "store", ec);
  if (ec) {
    return fail(
        errorf("creating %s: %s", {trial.scratch.string(), ec.message()}));
  }
  const fs::path output = trial.scratch / "output.txt";
  auto asked = spawn({program.string(), "--version"}, output);
  if (!asked) return fail(asked.error());
  const auto status = waitFor(*asked, trial.timeout);
  if (!status) {
    ::kill(*asked, SIGKILL);
    ::waitpid(*asked, nullptr, 0);
    return fail("the new program did not answer --version");
  }
  auto said = readWholeFile(output, 4096);
  const std::string expected = "installer-service " + version + "\n";
  // The match is exact: for version 1.2.0 the output must be "installer-service 1.2.0" and one
  // line feed. Standard error goes to the same file, so a warning there fails the trial too.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !said ||
      *said != expected) {
    return fail(
        errorf("the new program does not report version %s", {version}));
  }

  const fs::path ready = trial.scratch / "ready";
  // Port 0 lets the system choose a free port, so the trial can run beside a service that already
  // listens. Opening the output again truncates it, so a later error message quotes this run
  // alone.
  auto service = spawn(
      {program.string(), "--cert", trial.certFile.string(), "--key",
       trial.keyFile.string(), "--root", (trial.scratch / "root").string(),
       "--store", (trial.scratch / "store").string(), "--listen", "127.0.0.1",
       "--port", "0", "--ready-file", ready.string()},
      output);
  if (!service) return fail(service.error());
  const auto deadline = std::chrono::steady_clock::now() + trial.timeout;
  bool came = false;
  std::optional<int> ended;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = readWholeFile(ready, 64);
    // The closing line feed shows that the ready file is completely written; an empty or partial
    // one is read again on the next round.
    if (text && !text->empty() && text->back() == '\n') {
      came = true;
      break;
    }
    ended = waitFor(*service, std::chrono::milliseconds(0));
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A value in `ended` means the child is already reaped and its pid may be reused, so only a
  // child not yet reaped is signalled. This also stops a program that came up properly.
  if (!ended) {
    ::kill(*service, SIGTERM);
    if (!waitFor(*service, std::chrono::seconds(5))) {
      ::kill(*service, SIGKILL);
      ::waitpid(*service, nullptr, 0);
    }
  }
  if (!came) {
    return fail(
        errorf("the new program did not come up: %s", {lastLine(output)}));
  }
  return {};
}

}  // namespace

Status tryOutProgram(const fs::path& program, const std::string& version,
                     const TrialSettings& trial) {
  const Status outcome = tryOut(program, version, trial);
  std::error_code ignored;
  // The whole scratch directory goes, after success and failure alike, so it must hold nothing the
  // caller still needs.
  fs::remove_all(trial.scratch, ignored);
  return outcome;
}

Status swapProgram(const fs::path& program, const fs::path& staged) {
  // The copy lies beside the program because rename replaces a file atomically only within one
  // filesystem.
  const fs::path incoming = fs::path(program.string() + ".incoming");
  auto content = readWholeFile(staged, std::size_t{1024} * 1024 * 1024);
  if (!content) return fail(content.error());
  if (auto written = writeFileDurably(incoming, *content, 0755); !written) {
    return written;
  }
  const fs::path previous = previousOf(program);
  std::error_code ec;
  // A hard link cannot be made over an existing name, so the one from an earlier swap goes first.
  fs::remove(previous, ec);
  // The old program stays reachable under its second name whatever happens
  // to the first.
  fs::create_hard_link(program, previous, ec);
  if (ec) {
    fs::remove(incoming, ec);
    return fail(errorf("keeping %s: %s", {program.string(), ec.message()}));
  }
  // The program's name refers to either the old or the new file at every moment. The old file
  // lives on through its second link.
  if (::rename(incoming.c_str(), program.c_str()) != 0) {
    const Error error = pathError("renaming over", program);
    fs::remove(incoming, ec);
    return fail(error);
  }
  return syncDirectory(program.parent_path());
}

// The rename uses up the kept copy: a second call without a swap in between fails.
Status restorePreviousProgram(const fs::path& program) {
  const fs::path previous = previousOf(program);
  if (::rename(previous.c_str(), program.c_str()) != 0) {
    return fail(pathError("putting back", previous));
  }
  return syncDirectory(program.parent_path());
}

UpdateStart checkUpdateMarker(const fs::path& root) {
  const fs::path marker = root / kMarkerName;
  std::error_code ec;
  if (!fs::exists(marker, ec)) return UpdateStart::kNormal;
  auto text = readWholeFile(marker, std::size_t{64} * 1024);
  const auto json = text ? parseBoundedJson(*text) : std::nullopt;
  // Only a well-formed marker with zero attempts earns a trial. An unreadable or malformed one
  // counts as a failed update.
  if (!json || !json->is_object() || !json->contains("attempts") ||
      !(*json)["attempts"].is_number_integer() ||
      (*json)["attempts"].get<long long>() != 0 || !json->contains("version") ||
      !(*json)["version"].is_string()) {
    return UpdateStart::kRollBack;
  }
  nlohmann::json counted = *json;
  counted["attempts"] = 1;
  // The count is stored before the trial begins. If the new program crashes, the next start reads
  // 1 and rolls back; if the count cannot be stored, no trial is risked.
  if (!writeFileDurably(marker, counted.dump() + "\n")) {
    return UpdateStart::kRollBack;
  }
  return UpdateStart::kTrial;
}

Status writeUpdateMarker(const fs::path& root, const std::string& version) {
  const nlohmann::json marker = {{"version", version}, {"attempts", 0}};
  return writeFileDurably(root / kMarkerName, marker.dump() + "\n");
}

void removeUpdateMarker(const fs::path& root) {
  std::error_code ignored;
  fs::remove(root / kMarkerName, ignored);
  (void)syncDirectory(root);
}

// Ignores the attempt count, so the version can still be read after checkUpdateMarker() has raised
// it. Empty when there is no usable marker.
std::string markedVersion(const fs::path& root) {
  auto text = readWholeFile(root / kMarkerName, std::size_t{64} * 1024);
  const auto json = text ? parseBoundedJson(*text) : std::nullopt;
  if (!json || !json->is_object() || !json->contains("version") ||
      !(*json)["version"].is_string()) {
    return "";
  }
  return (*json)["version"].get<std::string>();
}

}  // namespace vorlo::service
