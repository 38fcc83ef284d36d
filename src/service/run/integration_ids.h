// The range of numeric user ids a service running as root hands its
// integrations (see integration_users.h), as the administrator sets it. On
// Windows an integration's identity comes from its name instead, and the
// range is read but not used.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace vorlo::service {

struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// The ids handed out unless configured otherwise: inside the range Debian
// keeps for ids allocated on demand (60000-64999), below the range systemd
// gives to dynamic users (61184 and up), and clear of the ids of people
// (1000-59999).
inline constexpr IdRange kDefaultIntegrationIds{60100, 60999};

// Reads "FIRST-LAST" (decimal, FIRST <= LAST, neither 0 nor above
// 4294967294).
Result<IdRange> parseIdRange(std::string_view text);

}  // namespace vorlo::service
