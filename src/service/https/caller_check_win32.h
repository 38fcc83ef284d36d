// The parts of the caller check on Windows, for its tests. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlo::service {

// The id of the process that owns the other end of the loopback TCP
// connection `socket`; nullopt when no table entry names one (Wine's table
// gives every connection the owner 0).
std::optional<unsigned long> connectionOwner(std::uintptr_t socket);

// The text of the user SID of the token `token` ("S-1-5-18"); nullopt when
// it cannot be read.
std::optional<std::string> tokenUser(HANDLE token);

// True when the token `token` holds, enabled, SYSTEM, Administrators or the
// group `group` (a SID; empty for none).
bool tokenMayCall(HANDLE token, const std::vector<std::byte>& group);

}  // namespace vorlo::service
