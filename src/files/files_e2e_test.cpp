// A run of the built updater whose update list and log file lie on an SMB
// share, against a real Samba server and an installer stand-in on port 7777.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "https_server.h"
#include "samba_fixture.h"
#include "test_support.h"

namespace vorlo {
namespace {

using test::HttpsServer;
using test::SambaEnvironment;
using test::SambaServer;

::testing::Environment* const kSamba =
    ::testing::AddGlobalTestEnvironment(new SambaEnvironment);

// Runs the built updater with `args` in `workDir`; gives its standard output.
std::string runUpdater(const std::filesystem::path& workDir,
                       const std::vector<std::string>& args) {
  const test::ProgramRun run =
      test::runProgram(test::builtProgram("updater"), args, workDir);
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  return run.out;
}

TEST(UpdaterOnShare, ReadsTheListAndAppendsTheLogOnTheShare) {
  SambaServer& samba = SambaEnvironment::server();
  const auto share = samba.shareDir(SambaServer::kShare);
  std::filesystem::create_directories(share / "fleet");
  test::writeFile(share / "fleet/update.yaml", "All:\n  - name: svc\n");
  test::writeFile(share / "fleet/updater.log", "earlier run\n");

  HttpsServer installer(7777);
  installer.reply("/api/v1/info",
                  {200, R"({"httpCode":200,"status":"OK","data":{)"
                        R"("version":"v1.4.2","integrations":[)"
                        R"({"name":"svc","version":"v1.0.0"},)"
                        R"({"name":"other","version":"v2.0.0"}]}})"});
  installer.reply("/api/v1/list", {200, R"({"httpCode":200,"status":"OK",)"
                                        R"("data":{"builds":["v1.0.0"]}})"});
  test::ScopedTempDir work;
  const std::string out = runUpdater(
      work.path(), {"-silentMode=false",
                    "-updateFile=\\\\127.0.0.1\\share\\fleet\\update.yaml",
                    "-logFileName=smb:\\\\127.0.0.1\\share\\fleet\\updater.log",
                    std::string("-userName=") + SambaServer::kUser,
                    std::string("-password=") + SambaServer::kPassword});

  // Only the integration of the list was looked at.
  const auto requests = installer.requests();
  ASSERT_EQ(requests.size(), 2u) << out;
  EXPECT_EQ(requests[0].path, "/api/v1/info");
  EXPECT_EQ(requests[1].path, "/api/v1/list");
  EXPECT_NE(requests[1].body.find("\"svc\""), std::string::npos);

  const std::string log = test::readFile(share / "fleet/updater.log");
  EXPECT_EQ(log, "earlier run\n" + out);
  EXPECT_TRUE(out.ends_with(" Update process completed!\n")) << out;
  EXPECT_EQ(out.find(SambaServer::kPassword), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  EXPECT_EQ(samba.waitForNoSessions(), 0);
}

}  // namespace
}  // namespace vorlo
