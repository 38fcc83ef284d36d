#include "fleetlogs_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "fleetlogs/log_reader.h"

namespace vorlo::test {

fleetlogs::Till reportedTill(std::string_view log) {
  fleetlogs::FleetReader reader;
  auto stream = reader.openLog("run.log");
  stream->feed(log);
  stream->end();
  fleetlogs::Fleet fleet =
      reader.finish(std::time(nullptr), std::chrono::hours(36));
  if (fleet.tills.size() != 1) {
    ADD_FAILURE() << "the log shows " << fleet.tills.size()
                  << " tills, not one:\n"
                  << log;
    return {};
  }
  // The till's texts are its fleet's: they stay for the rest of the tests.
  static std::vector<std::shared_ptr<fleetlogs::TextPool>> kept;
  kept.push_back(fleet.texts);
  return std::move(fleet.tills.begin()->second);
}

fleetlogs::Till madeTill(std::string host, fleetlogs::TillStatus status,
                         std::string start, std::string reason) {
  fleetlogs::Till till;
  till.host = std::move(host);
  till.status = status;
  till.reason = std::move(reason);
  till.last.start = start;
  till.last.setEnding(status != fleetlogs::TillStatus::incomplete,
                      status == fleetlogs::TillStatus::failed);
  return till;
}

fleetlogs::IntegrationState madeIntegration(std::string_view name,
                                            std::string_view version,
                                            fleetlogs::Outcome outcome) {
  static fleetlogs::TextPool texts;
  fleetlogs::IntegrationState state;
  state.name = texts.intern(name);
  state.version = texts.intern(version);
  state.outcome = outcome;
  return state;
}

}  // namespace vorlo::test
