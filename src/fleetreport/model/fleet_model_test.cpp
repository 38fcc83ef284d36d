#include "fleetreport/model/fleet_model.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fleetlogs_test_support.h"

namespace vorlo::fleetreport {
namespace {

using fleetlogs::Outcome;
using fleetlogs::TillStatus;

const ModelSettings kSettings{"2026-12-14T07:00:00+01:00",
                              std::chrono::hours(36)};

// The model of `fleet`; both are kept for as long as the test runs.
const FleetModel& modelOf(fleetlogs::Fleet fleet,
                          const ModelSettings& settings = kSettings) {
  static std::deque<fleetlogs::Fleet> fleets;
  static std::deque<FleetModel> models;
  fleets.push_back(std::move(fleet));
  return models.emplace_back(deriveModel(fleets.back(), settings));
}

TEST(FleetModelTest, NightOfARun) {
  struct Case {
    const char* start;
    const char* night;
  };
  for (const Case& c :
       {Case{"2026-12-14T03:00:00+01:00", "2026-12-13"},
        Case{"2026-12-14T11:59:59Z", "2026-12-13"},
        Case{"2026-12-14T12:00:00Z", "2026-12-14"},
        Case{"2026-01-01T01:00:00-05:00", "2025-12-31"},
        Case{"1970-01-01T00:00:00Z", "1969-12-31"}, Case{"not a time", ""}}) {
    EXPECT_EQ(nightOf(c.start), c.night) << c.start;
  }
}

// The night before the reference time: the one that ended on its date,
// whatever the hour.
TEST(FleetModelTest, LastNightIsTheOneThatEndedOnTheReferenceDate) {
  struct Case {
    const char* now;
    const char* night;
  };
  for (const Case& c :
       {Case{"2026-12-15T08:00:00+01:00", "2026-12-14"},
        Case{"2026-12-15T13:00:00+01:00", "2026-12-14"},
        Case{"2026-12-15T23:59:59+01:00", "2026-12-14"},
        Case{"2026-12-15T00:30:00+01:00", "2026-12-14"},
        Case{"2026-01-01T07:00:00Z", "2025-12-31"}, Case{"yesterday", ""}}) {
    EXPECT_EQ(lastNightBefore(c.now), c.night) << c.now;
  }
  fleetlogs::Fleet fleet;
  for (const char* host : {"A", "B", "C"}) {
    fleet.tills.emplace(host, test::madeTill(host, TillStatus::ok, ""));
  }
  fleet.tills.at("A").last.start = "2026-12-15T02:00:00+01:00";
  // B ran last night, and again after it; C only the night before.
  fleet.tills.at("B").last.start = "2026-12-15T12:30:00+01:00";
  fleet.tills.at("B").earlier = {
      {fleetlogs::PackedStamp("2026-12-15T02:00:00+01:00"), true, false}};
  fleet.tills.at("C").last.start = "2026-12-14T02:00:00+01:00";
  const FleetModel& model =
      modelOf(fleet, {"2026-12-15T13:00:00+01:00", std::chrono::hours(36)});
  EXPECT_EQ(model.coverage.night, "2026-12-14");
  EXPECT_EQ(model.coverage.ran, 2U);
  EXPECT_EQ(model.coverage.tills, 3U);
}

// A till counts in the failure groups by its last run alone.
TEST(FleetModelTest, FailureGroupsFollowTheLastRun) {
  const std::string last = "2026-12-14T03:00:00+01:00";
  const std::string earlier = "2026-12-13T03:00:00+01:00";
  struct Case {
    const char* name;
    TillStatus status;
    std::string seenIn;  // the run the integration's outcome comes from
    Outcome outcome;
    bool uninstalled;
    const char* group;  // "integration/step", "-/reason" or "" for none
  };
  for (const Case& c : {
           Case{"failed in the last run", TillStatus::failed, last,
                Outcome::failed, false, "pay/start"},
           Case{"failed earlier, the installer out of reach last night",
                TillStatus::failed, earlier, Outcome::failed, false,
                "-/installer: unreachable"},
           Case{"failed earlier, ok last night", TillStatus::ok, earlier,
                Outcome::failed, false, ""},
           Case{"failed earlier, incomplete last night", TillStatus::incomplete,
                earlier, Outcome::failed, false, ""},
           Case{"failed in its last run, long ago", TillStatus::stale, last,
                Outcome::failed, false, ""},
           Case{"cut off between remove and install", TillStatus::incomplete,
                last, Outcome::unknown, true, "pay/start"},
           Case{"left uninstalled earlier, ok since", TillStatus::ok, earlier,
                Outcome::failed, true, ""},
       }) {
    SCOPED_TRACE(c.name);
    fleetlogs::Fleet fleet;
    auto t = test::madeTill("POS-01", c.status, last, "installer: unreachable");
    auto pay = test::madeIntegration("pay", "", c.outcome);
    pay.step = "start";
    pay.reason = "exited";
    pay.uninstalled = c.uninstalled;
    pay.seenIn = c.seenIn;
    t.integrations = {pay};
    fleet.tills.emplace("POS-01", t);
    const FleetModel& model = modelOf(fleet);
    const std::string expected = c.group;
    if (expected.empty()) {
      EXPECT_TRUE(model.failureGroups.empty());
      EXPECT_TRUE(model.tills[0].groups.empty());
      continue;
    }
    ASSERT_EQ(model.failureGroups.size(), 1U);
    const FailureGroup& group = model.failureGroups[0];
    EXPECT_EQ((group.integration.empty() ? "-" : group.integration) + "/" +
                  (group.integration.empty() ? group.reason : group.step),
              expected);
    EXPECT_EQ(model.tills[0].groups, std::vector<std::uint32_t>{0});
  }
}

}  // namespace
}  // namespace vorlo::fleetreport
