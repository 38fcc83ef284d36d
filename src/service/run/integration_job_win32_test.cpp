// Integration jobs on Windows: the program and everything it starts in a
// named job, its output through the one pipe, a stop that asks first and
// ends the whole job after the grace time, a leftover job found by its name.
// Runs under Wine in CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "service/run/integration_job.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

// A job name no other test run uses.
std::string uniqueName(const std::string& what) {
  return what + "-" + std::to_string(::GetCurrentProcessId());
}

// The test program under the name that chooses what it does.
fs::path childAs(const ScopedTempDir& temp, const std::string& mode) {
  const fs::path copy = temp.path() / (mode + ".exe");
  fs::copy_file(vorlo::test::builtProgram("job_test_child.exe"), copy,
                fs::copy_options::overwrite_existing);
  return copy;
}

// Everything that comes through `fd` up to its end, or up to `lines` lines.
std::string readOutput(int fd, int lines = -1) {
  std::string text;
  char c = 0;
  while (lines != 0 && ::_read(fd, &c, 1) == 1) {
    text.push_back(c);
    if (c == '\n') --lines;
  }
  return text;
}

bool processAlive(unsigned long pid) {
  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

JobStart startOf(const ScopedTempDir& temp, const std::string& mode) {
  JobStart start;
  start.name = uniqueName(mode);
  start.program = childAs(temp, mode);
  start.workingDir = temp.path();
  return start;
}

TEST(IntegrationJobWin32Test, BothOutputStreamsComeThroughThePipe) {
  ScopedTempDir temp;
  auto job = IntegrationJob::start(startOf(temp, "print"));
  ASSERT_TRUE(job) << job.error().message();
  platform::UniqueFd output = job->takeOutput();
  ASSERT_TRUE(output);
  EXPECT_FALSE(job->takeOutput());
  // The pipe ends when the program ends: the service holds no write end.
  EXPECT_EQ(readOutput(output.get()), "out\r\nerr\r\n");
  ASSERT_TRUE(job->stop({}));
  EXPECT_FALSE(job->programRunning());
  EXPECT_EQ(job->exitCode(), 3u);
}

TEST(IntegrationJobWin32Test, TheProgramHasAnEnvironmentOfItsOwn) {
  ScopedTempDir temp;
  ::SetEnvironmentVariableW(L"VORLO_SERVICE_SECRET", L"kept");
  JobStart start = startOf(temp, "env");
  start.home = temp.path() / "home";
  auto job = IntegrationJob::start(start);
  ASSERT_TRUE(job) << job.error().message();
  const std::string environment = readOutput(job->takeOutput().get());
  EXPECT_THAT(environment, Not(HasSubstr("VORLO_SERVICE_SECRET")));
  EXPECT_THAT(environment,
              HasSubstr("USERPROFILE=" + (temp.path() / "home").string()));
  EXPECT_THAT(environment, HasSubstr("SystemRoot="));
}

TEST(IntegrationJobWin32Test, NoOtherInheritableHandleReachesTheProgram) {
  ScopedTempDir temp;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE marker = ::CreateFileW(
      (temp.path() / "marker").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(marker, INVALID_HANDLE_VALUE);
  writeFile(temp.path() / "handle.txt",
            std::to_string(reinterpret_cast<ULONG_PTR>(marker)));
  auto job = IntegrationJob::start(startOf(temp, "handles"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(readOutput(job->takeOutput().get()), "not reached\r\n");
  ::CloseHandle(marker);
}

TEST(IntegrationJobWin32Test, AStopAsksFirstAndTheProgramEndsOnItsOwn) {
  ScopedTempDir temp;
  auto job = IntegrationJob::start(startOf(temp, "quit"));
  ASSERT_TRUE(job) << job.error().message();
  platform::UniqueFd output = job->takeOutput();
  EXPECT_EQ(readOutput(output.get(), 1), "ready\r\n");
  EXPECT_TRUE(job->programRunning());
  ASSERT_TRUE(job->stop({.grace = std::chrono::milliseconds(30000)}));
  EXPECT_EQ(readOutput(output.get()), "asked\r\n");
  EXPECT_EQ(job->exitCode(), 0u);
}

TEST(IntegrationJobWin32Test, AStopEndsTheWholeTreeAfterTheGraceTime) {
  ScopedTempDir temp;
  childAs(temp, "sleep");
  auto job = IntegrationJob::start(startOf(temp, "tree"));
  ASSERT_TRUE(job) << job.error().message();
  platform::UniqueFd output = job->takeOutput();
  const unsigned long grandchild = std::stoul(readOutput(output.get(), 1));
  EXPECT_TRUE(processAlive(grandchild));
  // Besides the two, Wine counts the console host it starts for them.
  EXPECT_THAT(job->processIds(),
              ::testing::IsSupersetOf({job->pid(), grandchild}));
  ASSERT_TRUE(job->stop({.grace = std::chrono::milliseconds(200)}));
  EXPECT_FALSE(job->programRunning());
  EXPECT_FALSE(processAlive(grandchild));
  EXPECT_TRUE(job->processIds().empty());
}

TEST(IntegrationJobWin32Test, ClosingTheJobEndsEverythingInIt) {
  ScopedTempDir temp;
  childAs(temp, "sleep");
  unsigned long grandchild = 0;
  unsigned long child = 0;
  {
    auto job = IntegrationJob::start(startOf(temp, "tree"));
    ASSERT_TRUE(job) << job.error().message();
    grandchild = std::stoul(readOutput(job->takeOutput().get(), 1));
    child = job->pid();
  }
  for (int i = 0; i < 500 && (processAlive(child) || processAlive(grandchild));
       ++i) {
    ::Sleep(10);
  }
  EXPECT_FALSE(processAlive(child));
  EXPECT_FALSE(processAlive(grandchild));
}

TEST(IntegrationJobWin32Test, ALeftoverJobIsFoundByItsNameAndEnded) {
  ScopedTempDir temp;
  const JobStart start = startOf(temp, "sleep");
  EXPECT_EQ(endLeftoverJob(start.name, std::chrono::milliseconds(1000)), false);
  auto job = IntegrationJob::start(start);
  ASSERT_TRUE(job) << job.error().message();
  const auto ended =
      endLeftoverJob(start.name, std::chrono::milliseconds(5000));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(job->programRunning());

  // A new start under the same name while the old job is still open ends
  // what ran in it and takes the name over.
  auto first = IntegrationJob::start(start);
  ASSERT_TRUE(first) << first.error().message();
  auto second = IntegrationJob::start(start);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(first->programRunning());
  EXPECT_TRUE(second->programRunning());
  EXPECT_TRUE(second->stop({.grace = std::chrono::milliseconds(100)}));
}

TEST(IntegrationJobWin32Test, NoProcessBreaksAway) {
  ScopedTempDir temp;
  auto job = IntegrationJob::start(startOf(temp, "breakaway"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(readOutput(job->takeOutput().get()),
            std::to_string(ERROR_ACCESS_DENIED) + "\r\n");
}

TEST(IntegrationJobWin32Test, TheJobTakesItsLimits) {
  ScopedTempDir temp;
  JobStart start = startOf(temp, "sleep");
  start.limits.processes = 4;
  start.limits.memoryBytes = std::uint64_t{256} * 1024 * 1024;
  auto job = IntegrationJob::start(start);
  ASSERT_TRUE(job) << job.error().message();
  const HANDLE opened =
      ::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, jobName(start.name).c_str());
  ASSERT_NE(opened, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ASSERT_TRUE(::QueryInformationJobObject(opened,
                                          JobObjectExtendedLimitInformation,
                                          &limits, sizeof limits, nullptr));
  ::CloseHandle(opened);
  EXPECT_TRUE(job->stop({.grace = std::chrono::milliseconds(100)}));
  const DWORD flags = limits.BasicLimitInformation.LimitFlags;
  if (flags == 0) GTEST_SKIP() << "the job's limits are not told back here";
  EXPECT_NE(flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 0u);
  EXPECT_EQ(limits.BasicLimitInformation.ActiveProcessLimit, 4u);
  EXPECT_EQ(limits.JobMemoryLimit, SIZE_T{256} * 1024 * 1024);
}

TEST(IntegrationJobWin32Test, AProcessorWeightIsSetOrNothingStarts) {
  ScopedTempDir temp;
  JobStart start = startOf(temp, "sleep");
  start.name = uniqueName("weight");
  start.limits.cpuWeight = 200;
  auto job = IntegrationJob::start(start);
  if (job) {
    EXPECT_TRUE(job->stop({.grace = std::chrono::milliseconds(100)}));
    return;
  }
  // Wine refuses processor rate control (error 87): the start fails before
  // the program runs, rather than running it without its limit.
  EXPECT_THAT(job.error().message(),
              HasSubstr("setting the job's processor weight"));
  const HANDLE leftover =
      ::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, jobName(start.name).c_str());
  EXPECT_EQ(leftover, nullptr);
  if (leftover != nullptr) ::CloseHandle(leftover);
}

TEST(IntegrationJobWin32Test, AProgramThatCannotStartLeavesNothing) {
  ScopedTempDir temp;
  JobStart start = startOf(temp, "sleep");
  start.program = temp.path() / "missing.exe";
  const auto job = IntegrationJob::start(start);
  ASSERT_FALSE(job);
  EXPECT_THAT(job.error().message(), HasSubstr("starting"));
}

TEST(IntegrationJobWin32Test, TheIdentityIsTheServiceAccountSidOfItsName) {
  // The SID of Windows' own service account NT SERVICE\TrustedInstaller.
  EXPECT_EQ(serviceSid("TrustedInstaller"),
            "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(integrationSid("x"), serviceSid("installer-service-x"));
  EXPECT_NE(integrationSid("x"), integrationSid("y"));
  EXPECT_EQ(integrationSid("x"), integrationSid("X"));
}

std::string textOf(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  const std::wstring wide(text);
  ::LocalFree(text);
  return std::string(wide.begin(), wide.end());
}

// What the token of a process holds, each SID as text.
struct TokenView {
  std::string error;  // why it could not be read
  std::string user;
  DWORD userAttributes = 0;
  std::vector<std::pair<std::string, DWORD>> groups;  // with their attributes
  std::vector<std::string> restricting;
  std::vector<std::string> privileges;
  std::vector<std::string> defaultDacl;  // the SIDs its entries grant
};

std::vector<std::byte> tokenPart(HANDLE token, TOKEN_INFORMATION_CLASS part) {
  DWORD size = 0;
  ::GetTokenInformation(token, part, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (size == 0 ||
      !::GetTokenInformation(token, part, buffer.data(), size, &size)) {
    return {};
  }
  return buffer;
}

std::vector<std::string> sidsOf(const std::vector<std::byte>& part) {
  std::vector<std::string> sids;
  if (part.empty()) return sids;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(part.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    sids.push_back(textOf(groups->Groups[i].Sid));
  }
  return sids;
}

// What the token `token` holds.
TokenView viewOf(HANDLE token) {
  TokenView view;
  if (auto user = tokenPart(token, TokenUser); !user.empty()) {
    const auto* of = reinterpret_cast<const TOKEN_USER*>(user.data());
    view.user = textOf(of->User.Sid);
    view.userAttributes = of->User.Attributes;
  }
  if (auto part = tokenPart(token, TokenGroups); !part.empty()) {
    const auto* of = reinterpret_cast<const TOKEN_GROUPS*>(part.data());
    for (DWORD i = 0; i < of->GroupCount; ++i) {
      view.groups.emplace_back(textOf(of->Groups[i].Sid),
                               of->Groups[i].Attributes);
    }
  }
  view.restricting = sidsOf(tokenPart(token, TokenRestrictedSids));
  if (auto part = tokenPart(token, TokenPrivileges); !part.empty()) {
    const auto* of = reinterpret_cast<const TOKEN_PRIVILEGES*>(part.data());
    for (DWORD i = 0; i < of->PrivilegeCount; ++i) {
      LUID luid = of->Privileges[i].Luid;
      wchar_t name[64] = {};
      DWORD length = 64;
      ::LookupPrivilegeNameW(nullptr, &luid, name, &length);
      const std::wstring wide(name);
      view.privileges.emplace_back(wide.begin(), wide.end());
    }
  }
  if (auto part = tokenPart(token, TokenDefaultDacl); !part.empty()) {
    const ACL* dacl =
        reinterpret_cast<const TOKEN_DEFAULT_DACL*>(part.data())->DefaultDacl;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (::GetAce(const_cast<ACL*>(dacl), i, &ace) &&
          static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        view.defaultDacl.push_back(
            textOf(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
      }
    }
  }
  return view;
}

// The token of the process `pid`, as an administrator of the service would
// look at it.
TokenView tokenOf(unsigned long pid) {
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  HANDLE token = nullptr;
  if (process == nullptr || !::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    TokenView view;
    view.error = "opening the token: " + std::to_string(::GetLastError());
    if (process != nullptr) ::CloseHandle(process);
    return view;
  }
  ::CloseHandle(process);
  TokenView view = viewOf(token);
  ::CloseHandle(token);
  return view;
}

// The attributes of `sid` among the groups of `view`; nullopt when absent.
std::optional<DWORD> groupAttributes(const TokenView& view,
                                     const std::string& sid) {
  for (const auto& [group, attributes] : view.groups) {
    if (group == sid) return attributes;
  }
  return std::nullopt;
}

// The token made for an integration, the service's own and that of the
// program started under it.
struct Tokens {
  TokenView service;
  TokenView made;
  TokenView running;
};

Tokens tokensOf(const JobStart& start) {
  Tokens tokens;
  tokens.service = tokenOf(::GetCurrentProcessId());
  auto made = integrationToken(start.name);
  if (!made) {
    tokens.made.error = made.error().message();
    return tokens;
  }
  tokens.made = viewOf(made->get());
  auto job = IntegrationJob::start(start);
  if (!job) {
    tokens.running.error = job.error().message();
    return tokens;
  }
  tokens.running = tokenOf(job->pid());
  (void)job->stop({.grace = std::chrono::milliseconds(100)});
  return tokens;
}

TEST(IntegrationJobWin32Test,
     TheTokenKeepsTheServiceUserAndGroupsAndGrantsWhatItMakes) {
  ScopedTempDir temp;
  const JobStart start = startOf(temp, "sleep");
  const Tokens tokens = tokensOf(start);
  ASSERT_EQ(tokens.service.error, "");
  ASSERT_EQ(tokens.made.error, "");
  ASSERT_EQ(tokens.running.error, "");
  const TokenView& service = tokens.service;
  const TokenView& token = tokens.made;

  // What the program makes without rights of its own, its process, threads
  // and token among them, it may open again, and an administrator may look
  // at.
  EXPECT_THAT(token.defaultDacl,
              UnorderedElementsAre("S-1-5-18", "S-1-5-32-544",
                                   integrationSid(start.name)));
  // The service's user (SYSTEM on a till) stays, enabled: through it the
  // check of the enabled SIDs passes on the system's files.
  EXPECT_EQ(token.user, service.user);
  EXPECT_EQ(token.userAttributes & SE_GROUP_USE_FOR_DENY_ONLY, 0u);
  // Administrators may only deny.
  const auto administrators = groupAttributes(token, "S-1-5-32-544");
  if (administrators) {
    EXPECT_NE(*administrators & SE_GROUP_USE_FOR_DENY_ONLY, 0u);
    EXPECT_EQ(*administrators & SE_GROUP_ENABLED, 0u);
  }
  // Its other groups are the service's own, kept as they were.
  for (const auto& [group, attributes] : service.groups) {
    if (group == "S-1-5-32-544") continue;
    const auto kept = groupAttributes(token, group);
    ASSERT_TRUE(kept) << group;
    EXPECT_EQ(*kept, attributes) << group;
  }

  // The program runs under it (Wine: under the service's own token with
  // the default DACL of this one).
  EXPECT_EQ(tokens.running.defaultDacl, token.defaultDacl);
}

TEST(IntegrationJobWin32Test,
     TheTokenIsRestrictedToTheIntegrationsOwnIdentity) {
  ScopedTempDir temp;
  const JobStart start = startOf(temp, "sleep");
  const Tokens tokens = tokensOf(start);
  ASSERT_EQ(tokens.made.error, "");
  ASSERT_EQ(tokens.running.error, "");
  const TokenView& token = tokens.made;
  const TokenView& running = tokens.running;
  if (token.restricting.empty()) {
    // Wine 8 keeps no restricting SIDs and leaves the token's privileges
    // as they were.
    GTEST_SKIP() << "this system does not restrict tokens";
  }
  // Every access must also pass the check of these SIDs alone: its own
  // identity and the groups the system's files grant, no SID of the
  // service's nor of another integration. This check is what confines it.
  EXPECT_THAT(token.restricting,
              UnorderedElementsAre(integrationSid(start.name), "S-1-1-0",
                                   "S-1-5-32-545", "S-1-5-11", "S-1-5-12"));
  // No privilege but passing through folders.
  EXPECT_THAT(token.privileges, ElementsAre("SeChangeNotifyPrivilege"));
  EXPECT_EQ(running.restricting, token.restricting);
  EXPECT_EQ(running.userAttributes, token.userAttributes);
  EXPECT_EQ(running.groups, token.groups);
  EXPECT_EQ(running.privileges, token.privileges);
}

TEST(IntegrationJobWin32Test, TheRightsProbeSaysWhatItsTokenReaches) {
  // The program a till's check runs as an integration: what it may read
  // and write, one line each. Wine grants it all.
  ScopedTempDir temp;
  writeFile(temp.path() / "config.json", "{}");
  const std::string config = (temp.path() / "config.json").string();
  const std::string created = (temp.path() / "created").string();
  writeFile(
      temp.path() / "rights.txt",
      "read " + config + "\nwrite " + created + "\nread " + created + "\n");
  auto job = IntegrationJob::start(startOf(temp, "rights"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(readOutput(job->takeOutput().get()),
            "read " + config + ": ok\r\nwrite " + created + ": ok\r\nread " +
                created + ": refused " + std::to_string(ERROR_FILE_NOT_FOUND) +
                "\r\n");
}

// The allowed entries of `path`'s rights: its SID, rights and inheritance.
struct Grant {
  std::string sid;
  ACCESS_MASK rights;
  BYTE flags;
  bool operator<(const Grant& other) const {
    return std::tie(sid, rights, flags) <
           std::tie(other.sid, other.rights, other.flags);
  }
  bool operator==(const Grant&) const = default;
};

std::multiset<Grant> grantsOf(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::multiset<Grant> grants;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return grants;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    grants.insert(Grant{textOf(const_cast<DWORD*>(&allowed->SidStart)),
                        allowed->Mask, header->AceFlags});
  }
  ::LocalFree(descriptor);
  return grants;
}

TEST(IntegrationJobWin32Test, TheIntegrationsFoldersGrantItsIdentityOnly) {
  constexpr ACCESS_MASK kModify =
      FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  constexpr ACCESS_MASK kReadRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  const std::string own = integrationSid("tarko");
  struct Case {
    const char* what;
    Status (*grant)(const fs::path&, const std::string&);
    bool folder;
    ACCESS_MASK rights;
    BYTE flags;
  };
  for (const Case& c :
       {Case{"data", grantIntegrationFolder, true, kModify, kInherited},
        Case{"version", grantIntegrationProgram, true, kReadRun, kInherited},
        Case{"config.json", grantIntegrationRead, false, FILE_GENERIC_READ,
             0}}) {
    SCOPED_TRACE(c.what);
    ScopedTempDir temp;
    const fs::path path = temp.path() / c.what;
    if (c.folder) {
      fs::create_directory(path);
    } else {
      writeFile(path, "{}");
    }
    EXPECT_FALSE(c.grant(temp.path() / "missing", "tarko"));
    const std::multiset<Grant> before = grantsOf(path);
    const auto granted = c.grant(path, "tarko");
    ASSERT_TRUE(granted) << granted.error().message();
    std::multiset<Grant> after = grantsOf(path);
    if (after == before) {
      // Wine keeps a file's rights as its mode bits only.
      GTEST_SKIP() << "the rights of files are not kept here";
    }
    // The one grant to its identity, and nothing else added or widened.
    const Grant ownGrant{own, c.rights, c.flags};
    EXPECT_THAT(after, Contains(ownGrant));
    if (const auto found = after.find(ownGrant); found != after.end()) {
      after.erase(found);
    }
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace vorlo::service
