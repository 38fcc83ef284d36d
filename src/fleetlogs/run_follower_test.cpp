#include "fleetlogs/run_follower.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vorlo::fleetlogs {
namespace {

// The runs handed over, as "host completed|cut|interleaved #index".
class Recorder : public RunFollower::Sink {
 public:
  void finished(RunData& run, std::uint64_t index) override {
    const char* end = run.interleaved ? "interleaved"
                      : run.completed ? "completed"
                                      : "cut";
    runs.push_back(run.host + " " + end + " #" + std::to_string(index));
  }
  void beginning(std::optional<std::string_view>, std::int64_t) override {}
  std::vector<std::string> runs;
};

// Follows `log` line by line; the lines no run took are counted.
std::vector<std::string> follow(const std::string& log,
                                std::size_t* untaken = nullptr) {
  RunBuilder builder;
  Recorder recorder;
  RunFollower follower(builder, recorder);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const MatchedLine matched = matchLine(line);
    if (!follower.entry(line, matched) && untaken != nullptr) ++*untaken;
  }
  follower.end();
  return recorder.runs;
}

std::string start(const char* at, const char* host) {
  return std::string("2026-12-14T") + at +
         "+01:00 Starting update process on host " + host + "...\n";
}
std::string done(const char* at) {
  return std::string("2026-12-14T") + at + "+01:00 Update process completed!\n";
}

TEST(RunFollowerTest, RunsBeginAndEndAsTheLogSays) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"one after another",
       start("02:00:00", "A") + done("02:00:05") + start("02:10:00", "B") +
           done("02:10:05"),
       {"A completed #1", "B completed #2"}},
      {"cut off by the till's next start",
       start("02:00:00", "A") + start("02:30:00", "A") + done("02:30:05"),
       {"A cut #1", "A completed #2"}},
      {"cut off by another till's start long after",
       start("01:00:00", "A") + "2026-12-14T13:30:00+01:00 Starting update "
                                "process on host B...\n",
       {"A cut #1", "B cut #2"}},
      {"cut off at the end of the file", start("02:00:00", "A"), {"A cut #1"}},
      {"interleaved runs of two tills: starts alone",
       start("02:00:00", "A") + start("02:00:01", "B") + done("02:00:05") +
           done("02:00:06"),
       {"A interleaved #1", "B interleaved #2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(follow(c.log), c.runs) << c.name;
  }
}

TEST(RunFollowerTest, EntriesOutsideARunAreNotTaken) {
  std::size_t untaken = 0;
  const auto runs =
      follow("2026-12-14T02:00:00+01:00 \tThe update is not required.\n" +
                 start("02:00:01", "A") +
                 "2026-12-14T02:00:02+01:00 Version of the installer: v1\n" +
                 done("02:00:03") +
                 "2026-12-14T02:00:04+01:00 Version of the installer: v1\n",
             &untaken);
  EXPECT_EQ(runs, std::vector<std::string>{"A completed #1"});
  EXPECT_EQ(untaken, 2U);
}

}  // namespace
}  // namespace vorlo::fleetlogs
