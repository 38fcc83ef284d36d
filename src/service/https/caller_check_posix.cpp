#include <unistd.h>

#include <optional>
#include <string>

#include "service/https/caller_check.h"
#include "service/https/peer_check.h"

namespace vorlo::service {

struct CallerCheck::State {
  AccessPolicy policy;
};

Result<CallerCheck> CallerCheck::forGroup(const std::string& group) {
  std::optional<gid_t> id;
  if (!group.empty()) {
    auto found = groupId(group);
    if (!found) return fail(found.error());
    id = *found;
  }
  return CallerCheck(
      std::make_shared<const State>(State{AccessPolicy(::geteuid(), id)}));
}

Caller CallerCheck::identify(std::uintptr_t socket) const {
  const std::optional<uid_t> uid = localPeerUid(static_cast<int>(socket));
  if (!uid) {
    return Caller{"peers without a user id",
                  "only local users may use the installer"};
  }
  Caller caller{"uid " + std::to_string(*uid), std::nullopt};
  if (!state_->policy.allows(*uid)) {
    caller.refusal = "it may not use the installer";
  }
  return caller;
}

}  // namespace vorlo::service
