// Whether the process at the other end of a connection to the installer
// interface may call it: the machine's own administration (root or SYSTEM),
// the service's own user or the Administrators, and the members of the one
// group the administrator names.
//
// On POSIX the caller is the user that owns the client's socket, as
// peer_check.h finds it. On Windows it is the process that owns the client's
// end of the TCP connection (GetExtendedTcpTable) and the groups of that
// process's token; a caller whose process cannot be found or opened may
// call only when the administrator allowed any local caller by naming the
// group Everyone. An administrator's process must run elevated: the token
// of a process started without elevation holds the Administrators group
// only to deny.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace vorlo::service {

// The caller on a connection as the check found it.
struct Caller {
  // Who it is, for logs and for the count of connections each caller holds:
  // "uid N" on POSIX, "user SID" (the owner's user) on Windows. Every caller
  // whose identity is not known has the same text: their addresses and ports
  // cost them nothing, so they share one allowance.
  std::string peer;
  // Why it may not call; nullopt when it may.
  std::optional<std::string> refusal;
};

class CallerCheck {
 public:
  // The check with the group named `group` allowed besides the machine's
  // own administration; none when `group` is empty. Fails when there is no
  // such group.
  [[nodiscard]] static Result<CallerCheck> forGroup(const std::string& group);

  // The caller on the connected socket `socket` and whether it may call.
  Caller identify(std::uintptr_t socket) const;
  // True when the caller on the connected socket `socket` may call.
  bool allows(std::uintptr_t socket) const { return !identify(socket).refusal; }

  struct State;

 private:
  explicit CallerCheck(std::shared_ptr<const State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace vorlo::service
