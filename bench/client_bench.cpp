// Speed of the installer client: writing a request with a large
// configuration, reading a large "info" reply, and whole actions over HTTPS
// on the loopback address with the connection kept and with a new one each
// time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "https_server.h"
#include "installer/client.h"
#include "installer/curl_transport.h"
#include "pki.h"
#include "test_support.h"
#include "wire/records.h"

namespace vorlo {
namespace {

// A configuration text of about `bytes` bytes with characters to escape.
std::string configText(std::size_t bytes) {
  std::string config = "{";
  while (config.size() < bytes) {
    config += "\"key" + std::to_string(config.size()) +
              "\":\"C:\\\\svc\\\\logs <a&b> \u00e9\",";
  }
  config.back() = '}';
  return config;
}

void BM_WriteRequestJson(benchmark::State& state) {
  const InstallerRequest request{"integration", "v1.2.3",
                                 configText(state.range(0)), false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(writeRequestJson(request));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteRequestJson)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void BM_ReadInfoReply(benchmark::State& state) {
  InstallerData data;
  data.Version = "v1.0.0";
  data.Integrations.emplace();
  for (int i = 0; i < state.range(0); ++i) {
    data.Integrations->push_back(std::make_shared<Integration>(Integration{
        "integration-" + std::to_string(i), "integration.exe", "running",
        "v1.2.3", "C:\\vorlo\\integration\\v1.2.3", configText(512)}));
  }
  InstallerResponse reply{200, "2022-08-30T10:25:00Z", "OK", "", data};
  const std::string body = writeResponseJson(reply);
  for (auto _ : state) {
    InstallerResponse read;
    benchmark::DoNotOptimize(readResponseJson(body, read));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadInfoReply)->Arg(10)->Arg(100)->Arg(1000);

// One "stop" action per iteration through the real transport; with
// range(0) == 0 every action opens a new TLS connection.
void BM_ActionOverHttps(benchmark::State& state) {
  const bool keep = state.range(0) != 0;
  test::HttpsServer server;
  server.reply("/api/v1/stop",
               {200, R"({"httpCode":200,"dateTime":"","status":"OK"})"});
  TransportSettings settings;
  settings.extraCaFile = test::testPki().caCert.string();
  logger log;
  test::ManualClock waiter;
  const Integration svc{"svc", "", "", "v1.0.0", "", ""};
  auto client = std::make_unique<instClient>(newCurlTransport(settings), log,
                                             waiter, server.url("/api/v1/"));
  for (auto _ : state) {
    if (!keep) {
      client = std::make_unique<instClient>(newCurlTransport(settings), log,
                                            waiter, server.url("/api/v1/"));
    }
    if (!client->doAction("stop", svc)) state.SkipWithError("action failed");
  }
  client.reset();
}
BENCHMARK(BM_ActionOverHttps)->ArgName("keep")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace vorlo

BENCHMARK_MAIN();
