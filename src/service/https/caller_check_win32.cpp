// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
#include "service/https/caller_check_win32.h"

#include <sddl.h>
#include <windows.h>

#include <array>
#include <cstring>

#include "common/format.h"
#include "platform/utf16.h"
#include "service/https/caller_check.h"

namespace vorlo::service {
namespace {

// The well-known SIDs of SYSTEM, Administrators and Everyone.
constexpr const wchar_t* kSystem = L"S-1-5-18";
constexpr const wchar_t* kAdministrators = L"S-1-5-32-544";
constexpr const wchar_t* kEveryone = L"S-1-1-0";

std::vector<std::byte> sidBytes(PSID sid) {
  const auto* begin = static_cast<const std::byte*>(sid);
  return std::vector<std::byte>(begin, begin + ::GetLengthSid(sid));
}

std::vector<std::byte> wellKnown(const wchar_t* text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(text, &sid)) return {};
  std::vector<std::byte> bytes = sidBytes(sid);
  ::LocalFree(sid);
  return bytes;
}

// True when `token` (a primary token) holds the enabled group `sid`.
bool holds(HANDLE token, const std::vector<std::byte>& sid) {
  if (sid.empty()) return false;
  HANDLE identification = nullptr;
  if (!::DuplicateToken(token, SecurityIdentification, &identification)) {
    return false;
  }
  BOOL member = FALSE;
  const BOOL asked = ::CheckTokenMembership(
      identification, const_cast<std::byte*>(sid.data()), &member);
  ::CloseHandle(identification);
  return asked && member;
}

// The owner in the TCP table of `family` of the connection from `client`
// to `server` (both as the table holds them: addresses and ports in
// network order).
template <typename Table, typename Row, typename Match>
std::optional<unsigned long> ownerIn(ULONG family, const Match& match) {
  std::vector<std::byte> buffer(16 * 1024);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD code =
        ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family,
                              TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (code == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);
      continue;
    }
    if (code != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const Row& row = table->table[i];
      if (match(row)) {
        if (row.dwOwningPid == 0) return std::nullopt;
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tokenUser(HANDLE token) {
  std::array<std::byte, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, user.data(),
                             static_cast<DWORD>(user.size()), &size)) {
    return std::nullopt;
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(
          reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return std::nullopt;
  }
  std::string utf8 = platform::utf8FromWide(text);
  ::LocalFree(text);
  return utf8;
}

struct CallerCheck::State {
  std::vector<std::byte> group;  // empty: none
  bool anyLocalCaller = false;   // the group named is Everyone
};

std::optional<unsigned long> connectionOwner(std::uintptr_t socket) {
  sockaddr_storage server{};
  sockaddr_storage client{};
  int serverSize = sizeof server;
  int clientSize = sizeof client;
  const auto s = static_cast<SOCKET>(socket);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&server), &serverSize) !=
          0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&client), &clientSize) !=
          0 ||
      server.ss_family != client.ss_family) {
    return std::nullopt;
  }
  if (server.ss_family == AF_INET) {
    const auto& here = reinterpret_cast<const sockaddr_in&>(server);
    const auto& there = reinterpret_cast<const sockaddr_in&>(client);
    // The client's end: its local end is the peer of this socket.
    return ownerIn<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
        AF_INET, [&](const MIB_TCPROW_OWNER_PID& row) {
          return row.dwLocalAddr == there.sin_addr.s_addr &&
                 static_cast<u_short>(row.dwLocalPort) == there.sin_port &&
                 row.dwRemoteAddr == here.sin_addr.s_addr &&
                 static_cast<u_short>(row.dwRemotePort) == here.sin_port;
        });
  }
  if (server.ss_family == AF_INET6) {
    const auto& here = reinterpret_cast<const sockaddr_in6&>(server);
    const auto& there = reinterpret_cast<const sockaddr_in6&>(client);
    return ownerIn<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(
        AF_INET6, [&](const MIB_TCP6ROW_OWNER_PID& row) {
          return std::memcmp(row.ucLocalAddr, &there.sin6_addr, 16) == 0 &&
                 static_cast<u_short>(row.dwLocalPort) == there.sin6_port &&
                 std::memcmp(row.ucRemoteAddr, &here.sin6_addr, 16) == 0 &&
                 static_cast<u_short>(row.dwRemotePort) == here.sin6_port;
        });
  }
  return std::nullopt;
}

bool tokenMayCall(HANDLE token, const std::vector<std::byte>& group) {
  return holds(token, wellKnown(kSystem)) ||
         holds(token, wellKnown(kAdministrators)) || holds(token, group);
}

Result<CallerCheck> CallerCheck::forGroup(const std::string& group) {
  State state;
  if (!group.empty()) {
    std::array<std::byte, SECURITY_MAX_SID_SIZE> sid{};
    DWORD sidSize = static_cast<DWORD>(sid.size());
    std::array<wchar_t, 256> domain{};
    DWORD domainSize = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (!::LookupAccountNameW(nullptr, platform::wideFromUtf8(group).c_str(),
                              sid.data(), &sidSize, domain.data(), &domainSize,
                              &use) ||
        (use != SidTypeGroup && use != SidTypeWellKnownGroup &&
         use != SidTypeAlias)) {
      return fail(errorf("there is no group %s", {group}));
    }
    state.group = sidBytes(sid.data());
    state.anyLocalCaller = state.group == wellKnown(kEveryone);
  }
  return CallerCheck(std::make_shared<const State>(std::move(state)));
}

Caller CallerCheck::identify(std::uintptr_t socket) const {
  // Every caller whose process or user cannot be found shares one
  // allowance, and may call only when any local caller may.
  Caller unknown{"peers without a known owner",
                 "the process at its other end is not known"};
  if (state_->anyLocalCaller) unknown.refusal.reset();
  const std::optional<unsigned long> owner = connectionOwner(socket);
  if (!owner) return unknown;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(*owner));
  if (process == nullptr) return unknown;
  HANDLE token = nullptr;
  const bool opened =
      ::OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token);
  ::CloseHandle(process);
  if (!opened) return unknown;
  const std::optional<std::string> user = tokenUser(token);
  const bool allowed =
      state_->anyLocalCaller || tokenMayCall(token, state_->group);
  ::CloseHandle(token);
  if (!user) return unknown;
  Caller caller{"user " + *user, std::nullopt};
  if (!allowed) caller.refusal = "it may not use the installer";
  return caller;
}

}  // namespace vorlo::service
