// The interface's listening sockets on Windows: the options take, and no
// second socket binds the port meanwhile. Runs under Wine in CI.
#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on
#include <gtest/gtest.h>

#include <string>

#include "service/https/listen_options.h"

namespace vorlo::service {
namespace {

TEST(ListenOptionsWin32Test, NoSecondSocketBindsThePort) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET first = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  setListenOptions(first);
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(first, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size),
            0);
  EXPECT_TRUE(exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(::bind(first, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(first, 4), 0);
  ::getsockname(first, reinterpret_cast<sockaddr*>(&address), &length);

  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    const SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (reuse) {
      const BOOL yes = TRUE;
      ::setsockopt(second, SOL_SOCKET, SO_REUSEADDR,
                   reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    EXPECT_NE(::bind(second, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::closesocket(second);
  }
  // A bind that failed there is told apart from one of an address that is
  // not this machine's.
  const int port = ntohs(address.sin_port);
  EXPECT_TRUE(portTaken(0, "127.0.0.1", port));
  EXPECT_FALSE(portTaken(0, "192.0.2.1", port));
  ::closesocket(first);
  EXPECT_FALSE(portTaken(0, "127.0.0.1", port));
  ::WSACleanup();
}

}  // namespace
}  // namespace vorlo::service
