// The cost of appending one run-log entry: to a log file on an SMB share,
// where each entry opens the file under a share mode that shuts out other
// writers, finds the end of file on the server, writes and closes; and to a
// local file, for comparison. With `writers` > 1, that many processes append
// to the same share file at once and the time is that of each one's entries.
//
//   unshare -n sh -c 'ip link set lo up; build/bench/shared_log_bench'
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "files/unifile.h"
#include "samba_fixture.h"
#include "test_support.h"

namespace vorlo {
namespace {

const std::string kEntry =
    "2026-12-14T11:31:17+00:00 \tProcessing [download] action for service "
    "tarko-integration...\n";

uniFilerInput shareLog(const std::string& name) {
  return {"\\\\127.0.0.1\\share\\" + name, test::SambaServer::kUser,
          test::SambaServer::kPassword, kOpenAppend, true};
}

void BM_ShareLogEntry(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0)) - 1;
  // Other writers keep appending to the same file while this one is timed.
  std::vector<pid_t> rivals;
  for (int i = 0; i < others; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto file = newUniFiler(shareLog("bench.log"));
      if (!file) _exit(1);
      for (;;) (void)(*file)->Write(kEntry);
    }
    rivals.push_back(pid);
  }
  auto file = newUniFiler(shareLog("bench.log"));
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
  } else {
    for (auto _ : state) {
      if (!(*file)->Write(kEntry)) state.SkipWithError("write failed");
    }
    (void)(*file)->Close();
  }
  for (pid_t pid : rivals) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShareLogEntry)
    ->ArgName("writers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_LocalLogEntry(benchmark::State& state) {
  test::ScopedTempDir dir;
  auto file = newUniFiler(
      {(dir.path() / "bench.log").string(), "", "", kOpenAppend, true});
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!(*file)->Write(kEntry)) state.SkipWithError("write failed");
  }
  (void)(*file)->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalLogEntry)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vorlo::test::SambaServer server;
  const std::string problem = server.start();
  if (!problem.empty()) {
    std::fprintf(stderr, "the Samba server could not start: %s\n",
                 problem.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
