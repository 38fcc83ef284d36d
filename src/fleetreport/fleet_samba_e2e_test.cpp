// The operator's set-up on a real Samba server: each till's updater logs to
// its own file on a share (here without an installer to reach), and
// fleet-report reads the share's folder with the share's login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "samba_fixture.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

using ::testing::HasSubstr;

TEST(FleetReportOnShare, ReadsEveryTillsLogFromAShareFolder) {
  SambaServer samba;
  ASSERT_EQ(samba.start(), "");
  std::filesystem::create_directories(samba.shareDir(SambaServer::kShare) /
                                      "logs");
  const std::string user = std::string("-userName=") + SambaServer::kUser;
  const std::string password =
      std::string("-password=") + SambaServer::kPassword;
  ScopedTempDir work;
  for (const char* host : {"POS-11", "POS-12"}) {
    const ProgramRun run =
        runProgram("/usr/bin/unshare",
                   {"--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"", host,
                    builtProgram("updater").string(), "-silentMode=false",
                    "-u=pay-gateway",
                    std::string("-logFileName=\\\\127.0.0.1\\share\\logs\\") +
                        host + ".log",
                    user, password},
                   work.path());
    ASSERT_EQ(run.exitStatus, 0) << run.out;
  }

  // The report goes to the share too, as an operator's morning run puts it.
  const ProgramRun report =
      runProgram(builtProgram("fleet-report"),
                 {"-json=\\\\127.0.0.1\\share\\fleet.json", user, password,
                  "\\\\127.0.0.1\\share\\logs"},
                 work.path());
  // Neither till reached its installer.
  EXPECT_EQ(report.exitStatus, 1) << report.out;
  EXPECT_THAT(report.out, HasSubstr("Fleet of 2 tills"));
  EXPECT_THAT(report.out, HasSubstr("Failed (2):\n  POS-11 "));
  const auto doc = nlohmann::json::parse(
      readFile(samba.shareDir(SambaServer::kShare) / "fleet.json"));
  EXPECT_EQ(doc["tills"][1]["source"],
            "\\\\127.0.0.1\\share\\logs\\POS-12.log");
  EXPECT_EQ(samba.waitForNoSessions(), 0);

  // A wrong password names the location and still exits.
  const ProgramRun refused = runProgram(
      builtProgram("fleet-report"),
      {user, "-password=wrong", "\\\\127.0.0.1\\share\\logs"}, work.path());
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_THAT(refused.out,
              HasSubstr("Unreadable (1):\n  \\\\127.0.0.1\\share\\logs: "));
  EXPECT_THAT(refused.out, ::testing::Not(HasSubstr("wrong")));
}

}  // namespace
}  // namespace vorlo::test
