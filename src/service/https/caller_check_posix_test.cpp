// The caller check on POSIX: the group named must exist, and a loopback
// caller of the service's own user may call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "service/https/caller_check.h"

namespace vorlo::service {
namespace {

using ::testing::HasSubstr;

TEST(CallerCheckPosixTest, TheGroupNamedMustExist) {
  EXPECT_TRUE(CallerCheck::forGroup(""));
  EXPECT_TRUE(CallerCheck::forGroup("root"));
  const auto missing = CallerCheck::forGroup("no-such-group-of-tills");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("there is no group no-such-group-of-tills"));
}

TEST(CallerCheckPosixTest, ACallerOfTheServicesOwnUserMayCall) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                   sizeof address),
            0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address),
                      sizeof address),
            0);
  platform::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  const auto check = CallerCheck::forGroup("");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->allows(static_cast<std::uintptr_t>(accepted.get())));
  // A socket that is not connected has no caller.
  EXPECT_FALSE(check->allows(static_cast<std::uintptr_t>(listener.get())));
}

}  // namespace
}  // namespace vorlo::service
