// Finding the user on the other end of a loopback connection, and who may use
// the interface.
#include "service/https/peer_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/unique_fd.h"

namespace vorlo::service {
namespace {

// The client is a forked process, so it can run as another user than the one asking.
TEST(PeerCheckTest, FindsTheUserOfALoopbackClient) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left 0, so the kernel picks a free one; getsockname below writes it back into
  // address for the child to connect to.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                   sizeof address),
            0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);

  // The user of a connection made as `uid`.
  const auto peerOf = [&](std::optional<uid_t> uid) -> std::optional<uid_t> {
    // The pipe keeps the child, and with it the client socket, alive until the lookup is done.
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[1]);
      // The group changes first: after setuid has given up root, setgid would no longer be
      // permitted.
      if (uid && (::setgid(65534) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) != 0) {
        ::_exit(3);
      }
      char byte = 0;
      // Blocks until the parent closes its write end. The child closed its own copy above;
      // otherwise end of file would never arrive here.
      [[maybe_unused]] auto ignored = ::read(ends[0], &byte, 1);
      ::_exit(0);
    }
    platform::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    // This must come before the pipe is closed, while the client's socket still exists.
    const auto found = localPeerUid(accepted.get());
    ::close(ends[1]);
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return found;
  };
  EXPECT_EQ(peerOf(std::nullopt), ::geteuid());
  // Only root can start a client as another user, so other runs skip this case.
  if (::geteuid() == 0) {
    EXPECT_EQ(peerOf(65534), 65534u);
  }

  // A socket that is not connected has no peer.
  platform::UniqueFd lone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(localPeerUid(lone.get()), std::nullopt);
}

TEST(PeerCheckTest, AccessPolicy) {
  const AccessPolicy plain(1234);
  EXPECT_TRUE(plain.allows(0));
  EXPECT_TRUE(plain.allows(1234));
  // Without a group, an id other than root or 1234 is refused with no database lookup.
  EXPECT_FALSE(plain.allows(65534));
  // nobody's primary group is nogroup on Debian.
  auto nogroup = groupId("nogroup");
  ASSERT_TRUE(nogroup);
  EXPECT_TRUE(AccessPolicy(1234, *nogroup).allows(65534));
  // Uid 1 is neither root nor 1234, so the answer rests on the group lookup.
  EXPECT_FALSE(AccessPolicy(1234, *nogroup).allows(1));
  EXPECT_FALSE(groupId("no-such-group-here"));
}

}  // namespace
}  // namespace vorlo::service
