// Speed of choosing a build from a long build list and of rewriting a large
// integration configuration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "update/config_json.h"
#include "update/correction.h"
#include "update/versions.h"

namespace vorlo {
namespace {

// `count` distinct build names "v<major>.<minor>.<patch>" in random order.
std::vector<std::string> buildNames(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("v" + std::to_string(i / 10000) + "." +
                    std::to_string(i / 100 % 100) + "." +
                    std::to_string(i % 100));
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(42));
  return names;
}

// The choice over state.range(0) shuffled build names: the newest build for
// an empty `request`, else the build named so.
void BM_ChooseVersion(benchmark::State& state, const char* request) {
  const std::vector<std::string> names =
      buildNames(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> list = names;
    state.ResumeTiming();
    benchmark::DoNotOptimize(chooseVersion(list, request));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_ChooseVersion, Newest, "")
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ChooseVersion, Named, "v0.42.7")
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// A configuration of about `bytes` bytes: nested sections with texts,
// integers, fractions, long ids, flags and arrays.
std::string largeConfig(std::size_t bytes) {
  std::string text = "{\"logLevel\":\"INFO\",\"sections\":{";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += "\"section" + std::to_string(i) + "\":{\"name\":\"terminal <" +
            std::to_string(i) +
            "> & co\",\"port\":" + std::to_string(8000 + i) +
            ",\"rate\":" + std::to_string(i) +
            ".50,\"merchantId\":" + "12345678901234567890" +
            std::to_string(i % 10) +
            ",\"enabled\":true,\"tags\":[\"a\",\"b\",1e3,null]}";
  }
  text += "}}";
  return text;
}

void BM_ConfigRewrite(benchmark::State& state) {
  const std::string config = largeConfig(1 << 20);
  for (auto _ : state) {
    Result<JsonObject> params = readConfigObject(config);
    applyConfigCorrections("tarko-integration", *params);
    std::string out = writeConfigJson(*params);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(config.size()));
}
BENCHMARK(BM_ConfigRewrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlo

BENCHMARK_MAIN();
