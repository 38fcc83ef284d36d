// Reading this host's list from a fleet list of 100,000 hosts with 5
// integrations each (about 26 MB): the host at the very end, and a host that
// is absent so that "All" (also at the end) is taken; beside them, libyaml's
// bare walk over the events of the same file, the floor of any reader built
// on it. The counter peak_rss_mb is the process's peak resident memory after
// the runs. BM_ReaderOverBareWalk takes the reader's time over the bare
// walk's pair by pair.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "applist/yaml_reader.h"
#include "applist_fleet.h"
#include "files/unifile.h"

namespace {

constexpr int kHosts = 100000;
constexpr int kItems = 5;

const std::string& fleetFile() {
  static const std::string path = [] {
    const auto file =
        std::filesystem::temp_directory_path() / "vorlo_fleet_bench.yaml";
    if (!vorlo::bench::writeFleetList(file.string(), kHosts, kItems, true)) {
      std::abort();
    }
    return file.string();
  }();
  return path;
}

double peakRssMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void pickFromFleet(benchmark::State& state, const std::string& host,
                   std::size_t expected) {
  const std::string& path = fleetFile();
  for (auto _ : state) {
    vorlo::uniFilerInput input;
    input.fileName = path;
    auto file = vorlo::newUniFiler(input);
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    auto apps = vorlo::pickHostList(**file, host);
    (void)(*file)->Close();
    if (!apps || apps->size() != expected) {
      state.SkipWithError("wrong list");
      return;
    }
    benchmark::DoNotOptimize(apps);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(std::filesystem::file_size(path)));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}

void BM_PickLastHost(benchmark::State& state) {
  pickFromFleet(state, vorlo::bench::fleetHost(kHosts), kItems);
}
void BM_PickAbsentHostGetsAll(benchmark::State& state) {
  pickFromFleet(state, "POS-ABSENT", 1);
}

// Every event of the file parsed and dropped, the file read through stdio.
// The number of events; 0 when the file cannot be read or parsed.
std::size_t bareWalk(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  yaml_parser_t parser;
  if (file == nullptr || yaml_parser_initialize(&parser) == 0) {
    if (file != nullptr) std::fclose(file);
    return 0;
  }
  yaml_parser_set_input_file(&parser, file);
  std::size_t events = 0;
  bool done = false;
  while (!done) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      events = 0;
      break;
    }
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    ++events;
  }
  yaml_parser_delete(&parser);
  std::fclose(file);
  return events;
}

void BM_BareLibyamlWalk(benchmark::State& state) {
  const std::string& path = fleetFile();
  for (auto _ : state) {
    const std::size_t events = bareWalk(path);
    if (events == 0) {
      state.SkipWithError("cannot read the list");
      return;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

// The reader's time over the bare walk's, taken pair by pair: each
// iteration runs one of each back to back, so that a machine whose speed
// drifts (a shared virtual machine) slows both alike. The counter
// ratio_to_bare is the median of the iterations' ratios.
void BM_ReaderOverBareWalk(benchmark::State& state) {
  const std::string& path = fleetFile();
  const std::string host = vorlo::bench::fleetHost(kHosts);
  using Clock = std::chrono::steady_clock;
  // One run of each, timed; false when either went wrong.
  const auto timeBare = [&](Clock::duration& took) {
    const auto start = Clock::now();
    const bool ok = bareWalk(path) != 0;
    took = Clock::now() - start;
    return ok;
  };
  const auto timeReader = [&](Clock::duration& took) {
    const auto start = Clock::now();
    vorlo::uniFilerInput input;
    input.fileName = path;
    auto file = vorlo::newUniFiler(input);
    if (!file) return false;
    auto apps = vorlo::pickHostList(**file, host);
    (void)(*file)->Close();
    took = Clock::now() - start;
    return apps && apps->size() == kItems;
  };
  std::vector<double> ratios;
  bool readerFirst = false;
  for (auto _ : state) {
    Clock::duration bare{};
    Clock::duration reader{};
    // Each goes first in every other pair.
    const bool ok = readerFirst ? timeReader(reader) && timeBare(bare)
                                : timeBare(bare) && timeReader(reader);
    readerFirst = !readerFirst;
    if (!ok) {
      state.SkipWithError("cannot read the list, or a wrong list");
      return;
    }
    ratios.push_back(std::chrono::duration<double>(reader).count() /
                     std::chrono::duration<double>(bare).count());
  }
  std::ranges::sort(ratios);
  state.counters["ratio_to_bare"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_BareLibyamlWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PickLastHost)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PickAbsentHostGetsAll)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_ReaderOverBareWalk)->Unit(benchmark::kMillisecond)->Iterations(16);

}  // namespace

BENCHMARK_MAIN();
