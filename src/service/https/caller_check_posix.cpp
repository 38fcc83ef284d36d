#include <unistd.h>

#include <optional>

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

bool CallerCheck::allows(std::uintptr_t socket) const {
  const std::optional<uid_t> uid = localPeerUid(static_cast<int>(socket));
  return uid && state_->policy.allows(*uid);
}

}  // namespace vorlo::service
