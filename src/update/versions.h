// Version numbers of integrations and the choice of a build.
//
// Two readings of a version text: intVersion (major, minor, patch) compares
// and prints versions; verStringToInt gives build names an order value. An
// empty text parses to the one shared record latestVersion, which callers
// tell apart from a parsed 0.0.0 by identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorlo {

struct intVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;

  // "v%d.%d.%d".
  std::string String() const;
  // True when all three parts are equal.
  bool Equals(const intVersion& other) const;
};

// A version record shared by reference; compare pointers for identity.
using versionRef = std::shared_ptr<const intVersion>;

// The record an empty version text gives: the same one every time.
const versionRef& latestVersion();

// The error "there is no such version", one value for the whole program.
const Error& errorNoVersion();

// latestVersion() for an empty text, else a new record.
versionRef parseVersionToInt(std::string_view v);

// The order value of a build name, in wrapping signed 32-bit arithmetic.
std::int32_t verStringToInt(std::string_view s);

// Sorts `list` in place into ascending order of verStringToInt.
std::vector<std::string>& SortStringListByVersion(
    std::vector<std::string>& list);

// Sorts `list` and chooses from it: the highest when `verReq` is empty, else
// the first entry equal to `verReq`; errorNoVersion() when there is none.
[[nodiscard]] Result<versionRef> chooseVersion(std::vector<std::string>& list,
                                               std::string_view verReq);

}  // namespace vorlo
