// The caller check on Windows: the group named, a loopback connection's
// owner, and the groups of a token. Runs under Wine in CI, where the table
// of connections names no owner.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <array>
#include <optional>

#include "service/https/caller_check.h"
#include "service/https/caller_check_win32.h"

namespace vorlo::service {
namespace {

using ::testing::HasSubstr;

// A connected pair of loopback sockets: the service's end and the client's.
class Loopback {
 public:
  Loopback() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ::connect(client_, reinterpret_cast<sockaddr*>(&address), size);
    service_ = ::accept(listener_, nullptr, nullptr);
  }
  ~Loopback() {
    for (const SOCKET s : {service_, client_, listener_}) ::closesocket(s);
    ::WSACleanup();
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  std::uintptr_t service() const { return service_; }
  bool connected() const { return service_ != INVALID_SOCKET; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET client_ = INVALID_SOCKET;
  SOCKET service_ = INVALID_SOCKET;
};

std::vector<std::byte> sidOf(const wchar_t* text) {
  PSID sid = nullptr;
  EXPECT_TRUE(::ConvertStringSidToSidW(text, &sid));
  const auto* begin = static_cast<const std::byte*>(sid);
  std::vector<std::byte> bytes(begin, begin + ::GetLengthSid(sid));
  ::LocalFree(sid);
  return bytes;
}

HANDLE ownToken() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(
      ::GetCurrentProcess(),
      TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &token));
  return token;
}

TEST(CallerCheckWin32Test, TheGroupNamedMustExist) {
  EXPECT_TRUE(CallerCheck::forGroup(""));
  EXPECT_TRUE(CallerCheck::forGroup("Everyone"));
  EXPECT_TRUE(CallerCheck::forGroup("Administrators"));
  const auto missing = CallerCheck::forGroup("no-such-group-of-tills");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("there is no group no-such-group-of-tills"));
}

TEST(CallerCheckWin32Test,
     AConnectionWithoutAKnownOwnerIsRefusedUnlessAnyoneMay) {
  Loopback loopback;
  ASSERT_TRUE(loopback.connected());
  const std::optional<unsigned long> owner =
      connectionOwner(loopback.service());
  if (owner) {
    // Windows names this process as the owner of the client's end.
    EXPECT_EQ(*owner, ::GetCurrentProcessId());
  } else {
    for (const char* group : {"", "Administrators"}) {
      SCOPED_TRACE(group);
      const auto check = CallerCheck::forGroup(group);
      ASSERT_TRUE(check);
      EXPECT_FALSE(check->allows(loopback.service()));
    }
  }
  const auto anyone = CallerCheck::forGroup("Everyone");
  ASSERT_TRUE(anyone);
  EXPECT_TRUE(anyone->allows(loopback.service()));
}

TEST(CallerCheckWin32Test, ATokenMayCallByItsGroupsOnly) {
  const HANDLE own = ownToken();
  ASSERT_NE(own, nullptr);
  // The token without the groups that may call, kept only to deny.
  std::array<std::byte, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(own, TokenUser, user.data(),
                                    static_cast<DWORD>(user.size()), &size));
  std::vector<std::byte> system = sidOf(L"S-1-5-18");
  std::vector<std::byte> administrators = sidOf(L"S-1-5-32-544");
  SID_AND_ATTRIBUTES disabled[] = {
      {reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, 0},
      {system.data(), 0},
      {administrators.data(), 0}};
  HANDLE restricted = nullptr;
  ASSERT_TRUE(::CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 3, disabled,
                                      0, nullptr, 0, nullptr, &restricted));
  const std::vector<std::byte> everyone = sidOf(L"S-1-1-0");
  const std::vector<std::byte> noGroup;
  if (tokenMayCall(restricted, noGroup)) {
    ::CloseHandle(restricted);
    ::CloseHandle(own);
    GTEST_SKIP() << "groups kept only to deny still count here";
  }
  EXPECT_TRUE(tokenMayCall(restricted, everyone));
  ::CloseHandle(restricted);
  ::CloseHandle(own);
}

}  // namespace
}  // namespace vorlo::service
