// The state file: what is read, what is refused, what is written.
#include "service/store/state_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlo::service {
namespace {

using ::testing::HasSubstr;

TEST(StateFileTest, BadEntriesAreRefusedOthersKept) {
  struct Case {
    std::string entry, reason;
  };
  const std::vector<Case> cases = {
      {R"({"version":"v1.0.0","running":"yes"})", "running is not a boolean"},
      {R"({"version":"v1.0.0","pid":"x"})", "pid is not an integer"},
      {R"({"version":"v1.0.0","pid":1e30})", "pid is not an integer"},
      {R"({"version":"v1.0.0","pid":-5})", "pid is out of range"},
      {R"({"version":"v1.0.0","pid":1})", "pid is out of range"},
      {R"({"version":"v1.0.0","pid":18446744073709551615})",
       "pid is out of range"},
      {R"({"version":"v1.0.0","pid":4294967296})", "pid is out of range"},
      {R"({"version":"v1.0.0","binary":5})", "binary is not a string"},
      {R"({"version":"v1.0.0","binary":"../../bin/sh"})", "not allowed"},
      {R"({"version":"a/v1"})", "path separator"},
      {R"({"version":7})", "version is not a string"},
      {R"({"running":true})", "version is not a string"},
      {R"({"version":"v1.0.0","restarts":-1})", "restarts is out of range"},
      {R"([1])", "not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto state = parseState(
        R"({"integrations":{"good":{"version":"v1.0.0","binary":"run.sh",)"
        R"("running":true,"pid":4242,"restarts":3},"bad":)" +
        c.entry + "}}");
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_EQ(state->entries.size(), 1u);
    const StateEntry& good = state->entries.at("good");
    EXPECT_EQ(good.version, "v1.0.0");
    EXPECT_EQ(good.binary, "run.sh");
    EXPECT_TRUE(good.running);
    EXPECT_EQ(good.pid, 4242);
    EXPECT_EQ(good.restarts, 3);
    ASSERT_EQ(state->refused.size(), 1u);
    EXPECT_THAT(state->refused[0], HasSubstr("bad: "));
    EXPECT_THAT(state->refused[0], HasSubstr(c.reason));
  }
  for (const std::string& whole :
       {std::string("nope"), std::string("[]"), std::string(R"({"x":1})"),
        std::string(R"({"integrations":[]})"),
        R"({"integrations":)" + std::string(100000, '[')}) {
    EXPECT_FALSE(parseState(whole)) << whole.substr(0, 40);
  }
  // What is written reads back the same.
  auto again = parseState(
      formatState({{"pay", StateEntry{"v1.2.3", "bin/run", true, 77, 2}}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries.at("pay").pid, 77);
  EXPECT_EQ(again->entries.at("pay").restarts, 2);
  // A Windows process id is a 32-bit word, beyond what Linux hands out.
  auto windows = parseState(formatState(
      {{"pay", StateEntry{"v1.2.3", "run.exe", true, 4294967292, 0}}}));
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->entries.at("pay").pid, 4294967292);
}

}  // namespace
}  // namespace vorlo::service
