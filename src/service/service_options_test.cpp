// The command line of installer-service.
#include "service/service_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/service_defaults.h"

namespace vorlo::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Taking a vector lets a test write the command line as a braced list; it lives until readOptions
// has returned.
std::expected<ServiceOptions, OptionsExit> read(std::vector<const char*> args) {
  return readOptions(args, "v9.9.9");
}

TEST(ServiceOptionsTest, ValuesAndDefaults) {
  auto plain = read({"--cert", "c.pem", "--key", "k.pem"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->service.root, serviceDefaults().root);
  EXPECT_EQ(plain->service.store, serviceDefaults().store);
  EXPECT_EQ(plain->notifyHandle, std::nullopt);
  EXPECT_EQ(plain->stopEvent, std::nullopt);
  EXPECT_THAT(plain->server.addresses, ElementsAre("127.0.0.1", "::1"));
  EXPECT_EQ(plain->server.port, 7777);
  // One grace period and ten seconds to spare.
  EXPECT_EQ(lockWaitFor(*plain).count(), 15000);

  auto given = read({"--cert",
                     "c.pem",
                     "--key",
                     "k.pem",
                     "--listen",
                     "::1",
                     "--listen",
                     "10.0.0.2",
                     "--port",
                     "0",
                     "--grace-ms",
                     "0",
                     "--restart-delay-ms",
                     "200",
                     "--log-keep",
                     "100",
                     "--max-connections-per-peer",
                     "3",
                     "--refusal-summary-ms",
                     "5000",
                     "--root",
                     "/r",
                     "--lock-wait-ms",
                     "250"});
  ASSERT_TRUE(given);
  EXPECT_THAT(given->server.addresses, ElementsAre("::1", "10.0.0.2"));
  EXPECT_EQ(given->server.port, 0);
  EXPECT_EQ(given->service.grace.count(), 0);
  EXPECT_EQ(given->service.restart.longest.count(), 12000);
  EXPECT_EQ(given->service.output.keep, 100);
  EXPECT_EQ(given->server.guard.maxPerPeer, 3u);
  EXPECT_EQ(given->server.guard.summaryPeriod.count(), 5000);
  EXPECT_EQ(given->service.root, "/r");
  EXPECT_EQ(lockWaitFor(*given).count(), 250);
}

TEST(ServiceOptionsTest, LimitsAndTheirBounds) {
  auto plain = read({"--cert", "c.pem", "--key", "k.pem"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->service.limits.defaults.pidsMax, 512u);
  EXPECT_EQ(plain->service.limits.defaults.memoryMax, 512u << 20);
  EXPECT_EQ(plain->service.limits.defaults.cpuWeight, 100u);
  EXPECT_EQ(plain->service.limits.most.pidsMax, 4096u);
  EXPECT_EQ(plain->service.limits.most.memoryMax, std::uint64_t{2} << 30);
  EXPECT_EQ(plain->service.limits.most.cpuWeight, 100u);

  auto given =
      read({"--cert", "c", "--key", "k", "--pids-max", "10", "--pids-max-bound",
            "20", "--memory-max", "1048576", "--memory-max-bound", "2097152",
            "--cpu-weight", "5", "--cpu-weight-bound", "10000"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->service.limits.defaults.pidsMax, 10u);
  EXPECT_EQ(given->service.limits.most.pidsMax, 20u);
  EXPECT_EQ(given->service.limits.defaults.memoryMax, 1048576u);
  EXPECT_EQ(given->service.limits.most.memoryMax, 2097152u);
  EXPECT_EQ(given->service.limits.defaults.cpuWeight, 5u);
  EXPECT_EQ(given->service.limits.most.cpuWeight, 10000u);
}

TEST(ServiceOptionsTest, ExitsAskedForOrCalledFor) {
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: installer-service"},
      {{"--cert", "c", "--version"}, 0, "installer-service v9.9.9"},
      {{}, 2, "--cert and --key are required"},
      {{"--cert", "c"}, 2, "--cert and --key are required"},
      {{"--cert", "c", "--key", "k", "--port"}, 2, "needs a value"},
      {{"--cert", "c", "--key", "k", "--bogus", "1"}, 2, "--bogus"},
      {{"--cert", "c", "--key", "k", "--port", "65536"}, 2, "bad option"},
      {{"--cert", "c", "--key", "k", "--port", "-1"}, 2, "bad option"},
      {{"--cert", "c", "--key", "k", "--workers", "0"}, 2, "bad option"},
      {{"--cert", "c", "--key", "k", "--grace-ms", "1e3"}, 2, "bad option"},
      {{"--cert", "c", "--key", "k", "--log-keep", ""}, 2, "bad option"},
      {{"--cert", "c", "--key", "k", "--refusal-summary-ms", "0"},
       2,
       "bad option"},
      {{"--cert", "c", "--key", "k", "--cpu-weight", "10001"}, 2, "bad option"},
      {{"--cert", "c", "--key", "k", "--memory-max", "4096"}, 2, "bad option"},
      {{"--cert", "c", "--key", "k", "--pids-max", "5000"},
       2,
       "above its bound"},
      {{"--cert", "c", "--key", "k", "--cpu-weight", "200"},
       2,
       "above its bound"},
  };
  for (const Case& c : cases) {
    const auto result = read(c.args);
    ASSERT_FALSE(result) << c.says;
    EXPECT_EQ(result.error().status, c.status) << c.says;
    EXPECT_THAT(result.error().text, HasSubstr(c.says));
  }
}

// The launcher's pipe and, where the launcher passes one, its stop event:
// values up to the system's largest handle, and the usage text that tells
// of them.
TEST(ServiceOptionsTest, TheLaunchersHandles) {
  const ServiceDefaults& defaults = serviceDefaults();
  const std::string largest = std::to_string(defaults.largestNotifyHandle);
  const std::string beyond = std::to_string(defaults.largestNotifyHandle + 1);
  auto given =
      read({"--cert", "c", "--key", "k", "--notify-fd", largest.c_str()});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->notifyHandle, defaults.largestNotifyHandle);
  for (const char* bad : {"2", beyond.c_str()}) {
    EXPECT_FALSE(read({"--cert", "c", "--key", "k", "--notify-fd", bad}))
        << bad;
  }
  const auto event = read({"--cert", "c", "--key", "k", "--stop-event", "8"});
  EXPECT_EQ(event.has_value(), defaults.stopEvent);
  if (event) {
    EXPECT_EQ(event->stopEvent, std::uintptr_t{8});
  }
  const auto help = read({"--help"});
  ASSERT_FALSE(help);
  EXPECT_THAT(help.error().text, HasSubstr(defaults.rootUsage));
  EXPECT_THAT(help.error().text, HasSubstr(defaults.launcherUsage));
  EXPECT_THAT(help.error().text, HasSubstr(defaults.allowGroupUsage));
}

}  // namespace
}  // namespace vorlo::service
