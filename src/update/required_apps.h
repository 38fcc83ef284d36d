// Small records shared by the front end, the update list and the update pass.
#pragma once

#include <string>
#include <vector>

namespace vorlo {

// One requested integration. An empty Version asks for the newest build.
struct appData {
  std::string Name;
  std::string Version;
  bool operator==(const appData&) const = default;
};

// The integrations requested for a run; empty asks for every installed one.
using requiredApps = std::vector<appData>;

}  // namespace vorlo
