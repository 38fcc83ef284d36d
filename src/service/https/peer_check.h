// Who is on the other end of a connection, and whether they may use the
// installer interface.
//
// The interface listens on loopback addresses, so a client is a process of
// this machine. Its user is found through the kernel's socket-diagnostics
// netlink interface (NETLINK_SOCK_DIAG, the source of `ss -e`): the service
// asks for the one TCP socket whose local end is the client's address and
// port and whose remote end is the service's, and the kernel reports the
// user that created it. The lookup is exact (no list of all sockets is
// read), needs no privilege, and cannot be answered by the client itself;
// SO_PEERCRED would tell the same for a Unix socket only, and reading
// /proc/net/tcp means parsing every socket of the machine per connection.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo::service {

// The user id owning the other end of the connected TCP socket `fd`, when
// that end is a socket of this machine (in this network namespace);
// nullopt otherwise or when the kernel cannot tell.
std::optional<uid_t> localPeerUid(int fd);

// The text of the other end's address, "address port", for logs; empty
// when unknown.
std::string peerAddress(int fd);

// The callers allowed to use the interface: root, the service's own user
// and, when a group is given, its members (by their primary group or the
// group's member list).
class AccessPolicy {
 public:
  explicit AccessPolicy(uid_t serviceUid, std::optional<gid_t> group = {});
  // True when `uid` may use the interface.
  bool allows(uid_t uid) const;

 private:
  uid_t serviceUid_;
  std::optional<gid_t> group_;
};

// The id of the group named `name`; fails when there is no such group.
Result<gid_t> groupId(std::string_view name);

}  // namespace vorlo::service
