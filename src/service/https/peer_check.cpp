/*
 * Turns a connected socket into the user id behind its far end, and a user id into a yes or no.
 * localPeerUid reads both addresses of the connection, puts them swapped into one netlink query
 * and takes the uid from the kernel's answer. AccessPolicy::allows judges such a uid, going to the
 * user and group databases only when the two plain comparisons do not settle it. A failed lookup
 * ends as nullopt, an empty text or false, so an error grants nothing.
 */
#include "service/https/peer_check.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "platform/unique_fd.h"

namespace vorlo::service {
namespace {

// Copies the address and port of `address` into a socket id's fields.
void fill(const sockaddr_storage& address, __be16& port, __be32 (&ip)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    // Port and address stay in network byte order, which is what the socket id expects. An IPv4
    // address fills ip[0] alone; the other three words keep the zeros the caller initialised them
    // with.
    std::memcpy(&ip[0], &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(&ip[0], &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

// The buffer size for a group or user entry lookup.
std::size_t entryBufferSize() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fixed fallback. A stated 1024
  // becomes 4096, leaving room for groups with long member lists.
  return size > 0 ? static_cast<std::size_t>(size) * 4 : 65536;
}

}  // namespace

std::optional<uid_t> localPeerUid(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localSize = sizeof local;
  socklen_t peerSize = sizeof peer;
  // One query carries a single address family, so both ends must share it, and it must be IPv4 or
  // IPv6.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
      local.ss_family != peer.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  const platform::UniqueFd netlink(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(local.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1U << TCP_ESTABLISHED;
  // The client's socket: its local end is our peer, its remote end is us.
  fill(peer, message.request.id.idiag_sport, message.request.id.idiag_src);
  fill(local, message.request.id.idiag_dport, message.request.id.idiag_dst);
  // No cookie is known for the client's socket, so the kernel is told to match by addresses and
  // ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // A netlink address with port id 0 is the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t got = 0;
  // A signal may interrupt the wait; only that error is retried.
  do {
    got = ::recv(netlink.get(), reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  // NLMSG_NEXT subtracts from this count, so it must be a variable. The first message already
  // decides the result, as every path through the loop body returns.
  auto length = static_cast<unsigned int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply);
       NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;  // NLMSG_ERROR: no such socket here
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Only the socket asked for counts; the service's own end has the
    // ports the other way round.
    if (found->id.idiag_sport != message.request.id.idiag_sport ||
        found->id.idiag_dport != message.request.id.idiag_dport) {
      return std::nullopt;
    }
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

std::string peerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    return "";
  }
  return std::string(text) + " " + std::to_string(port);
}

AccessPolicy::AccessPolicy(uid_t serviceUid, std::optional<gid_t> group)
    : serviceUid_(serviceUid), group_(group) {}

bool AccessPolicy::allows(uid_t uid) const {
  if (uid == 0 || uid == serviceUid_) return true;
  if (!group_) return false;
  std::vector<char> buffer(entryBufferSize());
  passwd user{};
  passwd* userFound = nullptr;
  if (::getpwuid_r(uid, &user, buffer.data(), buffer.size(), &userFound) != 0 ||
      userFound == nullptr) {
    return false;
  }
  // A user's primary group stands in the user entry and is often missing from the group's member
  // list, so both places are checked.
  if (user.pw_gid == *group_) return true;
  const std::string name = user.pw_name;
  std::vector<char> groupBuffer(entryBufferSize());
  group entry{};
  group* groupFound = nullptr;
  if (::getgrgid_r(*group_, &entry, groupBuffer.data(), groupBuffer.size(),
                   &groupFound) != 0 ||
      groupFound == nullptr) {
    return false;
  }
  // The list holds user names, not ids, and ends with a null pointer.
  for (char** member = entry.gr_mem; member && *member; ++member) {
    if (name == *member) return true;
  }
  return false;
}

Result<gid_t> groupId(std::string_view name) {
  std::vector<char> buffer(entryBufferSize());
  group entry{};
  group* found = nullptr;
  // getgrnam_r needs a terminated string, which a string_view does not promise.
  const std::string text(name);
  if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(),
                   &found) != 0 ||
      found == nullptr) {
    return fail(errorf("there is no group %s", {name}));
  }
  return entry.gr_gid;
}

}  // namespace vorlo::service
