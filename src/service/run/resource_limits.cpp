#include "service/run/resource_limits.h"

#include <algorithm>
#include <optional>
#include <tuple>

namespace vorlo::service {

ResourceLimits limitsFor(const LimitBounds& bounds, const ResourceAsk& ask,
                         std::vector<std::string>& cut) {
  ResourceLimits limits;
  for (const auto& [name, asked, fallback, most, given] :
       {std::tuple{"pidsMax", ask.pidsMax, bounds.defaults.pidsMax,
                   bounds.most.pidsMax, &limits.pidsMax},
        std::tuple{"memoryMax", ask.memoryMax, bounds.defaults.memoryMax,
                   bounds.most.memoryMax, &limits.memoryMax},
        std::tuple{"cpuWeight", ask.cpuWeight, bounds.defaults.cpuWeight,
                   bounds.most.cpuWeight, &limits.cpuWeight}}) {
    const std::uint64_t wanted = asked.value_or(fallback);
    *given = std::min(wanted, most);
    if (wanted > most) {
      cut.push_back(std::string(name) + " " + std::to_string(wanted) +
                    " cut to " + std::to_string(most));
    }
  }
  return limits;
}

}  // namespace vorlo::service
