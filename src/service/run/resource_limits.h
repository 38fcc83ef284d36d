// The share of the machine each integration gets: how many tasks it may
// have, how much memory and its CPU weight. The service's administrator
// sets the defaults and the most a build may ask for; a build's manifest
// may ask for a share within those bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/store/manifest.h"

namespace vorlo::service {

struct ResourceLimits {
  std::uint64_t pidsMax = 0;
  std::uint64_t memoryMax = 0;  // bytes
  std::uint64_t cpuWeight = 0;  // 1..10000, 100 an even share
};

// A small service (a payment or fiscal gateway) needs a few dozen tasks and
// well under a few hundred megabytes; these leave it ample room while one
// that runs away stays far from what the machine and the service's other
// integrations need. No build outweighs another for the CPU unless the
// administrator allows it.
inline constexpr ResourceLimits kDefaultLimits{512, std::uint64_t{512} << 20,
                                               100};
inline constexpr ResourceLimits kDefaultMostLimits{4096, std::uint64_t{2} << 30,
                                                   100};

struct LimitBounds {
  ResourceLimits defaults = kDefaultLimits;
  ResourceLimits most = kDefaultMostLimits;
};

// What an integration whose build asks for `ask` gets: its ask, or the
// default for what it does not ask, never more than `bounds.most`. Each
// ask cut down is described in `cut` ("memoryMax 4294967296 cut to
// 2147483648").
ResourceLimits limitsFor(const LimitBounds& bounds, const ResourceAsk& ask,
                         std::vector<std::string>& cut);

}  // namespace vorlo::service
