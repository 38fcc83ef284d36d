// The installer service's building blocks without a server: name checks,
// request bodies, version order, durable writes, state, supervision, output
// logs and peer checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/unique_fd.h"
#include "service/durable_file.h"
#include "service/http_server.h"
#include "service/installer_service.h"
#include "service/manifest.h"
#include "service/names.h"
#include "service/output_log.h"
#include "service/peer_check.h"
#include "service/state_file.h"
#include "test_support.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;
using vorlo::test::writeFile;

TEST(NamesTest, PathElements) {
  for (const std::string& good :
       std::vector<std::string>{"tarko-integration", "v1.2.3", "a..b", "x y",
                                "ünïcode", std::string(128, 'a')}) {
    EXPECT_TRUE(checkPathElement(good, "name")) << good;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "..", ".x", "a/b", "a\\b", "c:", "tab\tx", "del\x7f",
           std::string("nul\0x", 5), std::string(129, 'a')}) {
    EXPECT_FALSE(checkPathElement(bad, "name")) << bad;
  }
  EXPECT_TRUE(checkRelativePath("bin/run.sh"));
  for (const std::string& bad :
       std::vector<std::string>{"/etc/passwd", "bin/../x", "bin//x", "bin/",
                                "../x", "bin/.hidden"}) {
    EXPECT_FALSE(checkRelativePath(bad)) << bad;
  }
}

TEST(RequestBodyTest, FieldsAndRefusals) {
  auto request = parseRequestBody(
      R"({"entity":"pay","version":"v1.0.0","config":"{\"a\":\"\u003c\"}",)"
      R"("restartService":true,"other":[1]})"
      "\n");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->Entity, "pay");
  EXPECT_EQ(request->Version, "v1.0.0");
  EXPECT_EQ(request->Config, R"({"a":"<"})");
  EXPECT_TRUE(request->RestartService);
  EXPECT_TRUE(parseRequestBody(R"({"entity":null})"));

  for (const std::string& bad : std::vector<std::string>{
           "", "nope", "\"text\"", R"({"entity":["pay"]})",
           R"({"restartService":"yes"})", R"({"config":{}})",
           "{\"x\":" + std::string(65, '[') + std::string(65, ']') + "}"}) {
    EXPECT_FALSE(parseRequestBody(bad)) << bad;
  }
}

TEST(VersionOrderTest, ComparesByNumbers) {
  EXPECT_EQ(compareVersions("v1.10.0", "v1.9.0"), 1);
  EXPECT_EQ(compareVersions("1.2", "v1.2.0"), 0);
  EXPECT_EQ(compareVersions("v0.9.9", "v1.0.0"), -1);
  EXPECT_EQ(compareVersions("v1.0.0-beta", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("v1.2.3.4", "v1.0.0"), std::nullopt);
  EXPECT_EQ(compareVersions("vv1", "v1.0.0"), std::nullopt);
}

TEST(DurableFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "state.json";
  ASSERT_TRUE(writeFileDurably(file, "old", 0600));
  ASSERT_TRUE(writeFileDurably(file, "new", 0600));
  EXPECT_EQ(readFile(file), "new");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path()))
    ++entries;
  EXPECT_EQ(entries, 1u);

  // A crash between the write and the rename leaves a temporary file that
  // the next start clears.
  writeFile(temp.path() / ".state.json.12.0.tmp", "torn");
  removeTemporaryFiles(temp.path());
  EXPECT_FALSE(fs::exists(temp.path() / ".state.json.12.0.tmp"));
  EXPECT_EQ(readFile(file), "new");

  auto missing = writeFileDurably(temp.path() / "no/such/dir/x", "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no/such/dir"));
}

TEST(NamesTest, CanonicalVersions) {
  for (const char* good :
       {"v0.0.0", "v1.4.0", "v10.20.30", "v2147483647.0.1"}) {
    EXPECT_TRUE(isCanonicalVersion(good)) << good;
  }
  for (const char* bad :
       {"1.4.0", "v1.5", "v01.4.0", "v1.04.0", "v1.4.00", "v1.4.0.1", "V1.4.0",
        "v1.4.0-beta", "v2147483648.0.0", "v1..0", "v-1.0.0", "v", ""}) {
    EXPECT_FALSE(isCanonicalVersion(bad)) << bad;
  }
}

TEST(StateFileTest, BadEntriesAreRefusedOthersKept) {
  struct Case {
    std::string entry, reason;
  };
  const std::vector<Case> cases = {
      {R"({"version":"v1.0.0","running":"yes"})", "running is not a boolean"},
      {R"({"version":"v1.0.0","pid":"x"})", "pid is not an integer"},
      {R"({"version":"v1.0.0","pid":1e30})", "pid is not an integer"},
      {R"({"version":"v1.0.0","pid":-5})", "pid is out of range"},
      {R"({"version":"v1.0.0","pid":1})", "pid is out of range"},
      {R"({"version":"v1.0.0","pid":18446744073709551615})",
       "pid is out of range"},
      {R"({"version":"v1.0.0","binary":5})", "binary is not a string"},
      {R"({"version":"v1.0.0","binary":"../../bin/sh"})", "not allowed"},
      {R"({"version":"a/v1"})", "path separator"},
      {R"({"version":7})", "version is not a string"},
      {R"({"running":true})", "version is not a string"},
      {R"({"version":"v1.0.0","restarts":-1})", "restarts is out of range"},
      {R"([1])", "not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto state = parseState(
        R"({"integrations":{"good":{"version":"v1.0.0","binary":"run.sh",)"
        R"("running":true,"pid":4242,"restarts":3},"bad":)" +
        c.entry + "}}");
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_EQ(state->entries.size(), 1u);
    const StateEntry& good = state->entries.at("good");
    EXPECT_EQ(good.version, "v1.0.0");
    EXPECT_EQ(good.binary, "run.sh");
    EXPECT_TRUE(good.running);
    EXPECT_EQ(good.pid, 4242);
    EXPECT_EQ(good.restarts, 3);
    ASSERT_EQ(state->refused.size(), 1u);
    EXPECT_THAT(state->refused[0], HasSubstr("bad: "));
    EXPECT_THAT(state->refused[0], HasSubstr(c.reason));
  }
  for (const std::string& whole :
       {std::string("nope"), std::string("[]"), std::string(R"({"x":1})"),
        std::string(R"({"integrations":[]})"),
        R"({"integrations":)" + std::string(100000, '[')}) {
    EXPECT_FALSE(parseState(whole)) << whole.substr(0, 40);
  }
  // What is written reads back the same.
  auto again = parseState(
      formatState({{"pay", StateEntry{"v1.2.3", "bin/run", true, 77, 2}}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries.at("pay").pid, 77);
  EXPECT_EQ(again->entries.at("pay").restarts, 2);
}

TEST(PeerCheckTest, FindsTheUserOfALoopbackClient) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                   sizeof address),
            0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);

  // The user of a connection made as `uid`.
  const auto peerOf = [&](std::optional<uid_t> uid) -> std::optional<uid_t> {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[1]);
      if (uid && (::setgid(65534) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) != 0) {
        ::_exit(3);
      }
      char byte = 0;
      [[maybe_unused]] auto ignored = ::read(ends[0], &byte, 1);
      ::_exit(0);
    }
    platform::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    const auto found = localPeerUid(accepted.get());
    ::close(ends[1]);
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return found;
  };
  EXPECT_EQ(peerOf(std::nullopt), ::geteuid());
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
  EXPECT_FALSE(plain.allows(65534));
  // nobody's primary group is nogroup on Debian.
  auto nogroup = groupId("nogroup");
  ASSERT_TRUE(nogroup);
  EXPECT_TRUE(AccessPolicy(1234, *nogroup).allows(65534));
  EXPECT_FALSE(AccessPolicy(1234, *nogroup).allows(1));
  EXPECT_FALSE(groupId("no-such-group-here"));
}

}  // namespace
}  // namespace vorlo::service
