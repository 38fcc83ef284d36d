// What the tests of reading log locations share: a fixed reference time, a
// run's text, and reading locations the way the program does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fleetreport/log_files.h"

namespace vorlo::fleetreport::test_support {

constexpr std::int64_t kNow = 1797228000;  // 2026-12-14T07:00:00+01:00

inline std::string runOf(const std::string& host, int day) {
  const std::string stamp =
      "2026-12-" + std::to_string(day) + "T03:00:00+01:00";
  return stamp + " Starting update process on host " + host + "...\n" + stamp +
         " Update process completed!\n";
}

inline Location local(const std::filesystem::path& path) {
  return {LocationKind::local, path.string()};
}

// Lists and reads `texts` as the program does, outputs skipped.
inline fleetlogs::Fleet readLocations(const std::vector<Location>& locations,
                                      const std::vector<Location>& outputs = {},
                                      const HttpTimes& http = {}) {
  fleetlogs::FleetReader reader;
  const Credentials login{"guest", ""};
  std::vector<LocationFiles> listed;
  std::vector<Location> files;
  for (const Location& location : locations) {
    listed.push_back(filesOf(location, login, outputs, reader));
    const std::vector<Location> more = listed.back().files();
    files.insert(files.end(), more.begin(), more.end());
  }
  // Pieces far smaller than a line, on more threads than files.
  const auto reads = readFiles(files, login, reader, 8, 7, http);
  noteWhatEachLocationGave(listed, reads, reader);
  return reader.finish(kNow, std::chrono::hours(36));
}

}  // namespace vorlo::fleetreport::test_support
