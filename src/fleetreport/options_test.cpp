#include "fleetreport/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace vorlo::fleetreport {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

std::expected<FleetOptions, int> parse(std::vector<std::string> args,
                                       std::string* errText = nullptr) {
  std::ostringstream err;
  auto options = parseFleetOptions("fleet-report", args, err);
  if (errText != nullptr) *errText = err.str();
  return options;
}

TEST(FleetOptions, ReadsOptionsThenLocations) {
  const auto options =
      parse({"-json=r.json", "--csv", "r.csv", "-html", "r.html",
             "-now=2026-12-14T07:00:00+01:00", "-staleAfter", "2d",
             "-userName=ann", "-password", "pw", "\\\\srv\\logs", "-x.log"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->json, "r.json");
  EXPECT_EQ(options->csv, "r.csv");
  EXPECT_EQ(options->html, "r.html");
  EXPECT_EQ(options->now, "2026-12-14T07:00:00+01:00");
  EXPECT_EQ(options->nowSeconds, 1797228000);
  EXPECT_EQ(options->staleAfter, seconds(2 * 86400));
  EXPECT_EQ(options->userName, "ann");
  EXPECT_EQ(options->password, "pw");
  // Options end at the first location; what follows is a location too.
  EXPECT_EQ(options->locations,
            (std::vector<std::string>{"\\\\srv\\logs", "-x.log"}));
}

TEST(FleetOptions, Defaults) {
  const auto options = parse({"logs"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->staleAfter, std::chrono::hours(36));
  EXPECT_EQ(options->userName, "guest");
  EXPECT_TRUE(options->now.empty());
  EXPECT_TRUE(parse({"--", "-odd-name.log"}));
  EXPECT_TRUE(parse({"-v"}));  // -v needs no location
  EXPECT_FALSE(parse({"-v=false", "a"})->v);
}

TEST(FleetOptions, UsageErrorsExitTwoWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : {
           Case{{}, "no location given"},
           Case{{"-json"}, "flag needs an argument: -json"},
           Case{{"-bogus", "a"}, "flag provided but not defined: -bogus"},
           Case{{"-now=yesterday", "a"},
                "invalid value \"yesterday\" for -now: not an RFC 3339 time"},
           Case{{"-staleAfter=0h", "a"}, "for -staleAfter"},
           Case{{"-v=maybe", "a"}, "invalid boolean value \"maybe\" for -v"},
           Case{{"---x", "a"}, "bad flag syntax: ---x"},
       }) {
    std::string err;
    const auto options = parse(c.args, &err);
    ASSERT_FALSE(options) << c.message;
    EXPECT_EQ(options.error(), kExitUsage) << c.message;
    EXPECT_THAT(err, HasSubstr(c.message));
    EXPECT_THAT(err, HasSubstr("Usage of fleet-report:"));
  }
  std::string help;
  EXPECT_EQ(parse({"-help"}, &help).error(), kExitHelp);
  EXPECT_THAT(help, HasSubstr("-staleAfter string"));
}

TEST(FleetOptions, Durations) {
  struct Case {
    const char* text;
    std::int64_t seconds;  // 0: refused
  };
  for (const Case& c :
       {Case{"36h", 36 * 3600}, Case{"90m", 5400}, Case{"1h30m", 5400},
        Case{"2d12h", 60 * 3600}, Case{"45s", 45}, Case{"", 0}, Case{"36", 0},
        Case{"h", 0}, Case{"1w", 0}, Case{"-1h", 0}, Case{"0m", 0},
        Case{"99999999999999999999h", 0}, Case{"40000d", 0}}) {
    const auto parsed = parseDuration(c.text);
    EXPECT_EQ(parsed.value_or(seconds(0)).count(), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace vorlo::fleetreport
