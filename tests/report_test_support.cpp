#include "report_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "report/log_reader.h"

namespace vorlo::test {

report::Till reportedTill(std::string_view log) {
  report::FleetReader reader;
  auto stream = reader.openLog("run.log");
  stream->feed(log);
  stream->end();
  report::Fleet fleet =
      reader.finish(std::time(nullptr), std::chrono::hours(36));
  if (fleet.tills.size() != 1) {
    ADD_FAILURE() << "the log shows " << fleet.tills.size()
                  << " tills, not one:\n"
                  << log;
    return {};
  }
  // The till's texts are its fleet's: they stay for the rest of the tests.
  static std::vector<std::shared_ptr<report::TextPool>> kept;
  kept.push_back(fleet.texts);
  return std::move(fleet.tills.begin()->second);
}

}  // namespace vorlo::test
