// The users the integrations run as. A service running as root gives each
// integration a user id of its own from a configured range (the same number
// serves as its group id), so integrations cannot read or change each
// other's files, the service's files, or ask the service for anything (the
// access check refuses their ids like any other unprivileged caller's).
//
// The ids are numbers only: no account is created. The record of which
// integration has which id is the group of its directory
// (integrations/<name>/, owned by the service, group the integration's id,
// mode 0750), so it survives restarts and goes with the directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo::service {

struct IdRange {
  uid_t first = 0;
  uid_t last = 0;
};

// The ids handed out unless configured otherwise: inside the range Debian
// keeps for ids allocated on demand (60000-64999), below the range systemd
// gives to dynamic users (61184 and up), and clear of the ids of people
// (1000-59999).
inline constexpr IdRange kDefaultIntegrationIds{60100, 60999};

// Reads "FIRST-LAST" (decimal, FIRST <= LAST, neither 0 nor above
// 4294967294).
Result<IdRange> parseIdRange(std::string_view text);

// The id of the integration `name` whose directories lie below
// `integrations`: the one it was given before, or the lowest id of `range`
// that no other integration has and no user or group of the machine has.
// Gives it to the integration's directory. Fails when the range is used up.
Result<uid_t> integrationId(const std::filesystem::path& integrations,
                            const std::string& name, IdRange range);

// Hands the version directory `directory` of an integration to its id `id`:
// the directory and what the service placed in it (its files, its
// configuration, its logs) become the integration's, readable and writable
// by it alone. Links are not followed; an entry with more than one name, or
// owned by someone else, is left as it is.
Status giveToIntegration(const std::filesystem::path& directory, uid_t id);

}  // namespace vorlo::service
