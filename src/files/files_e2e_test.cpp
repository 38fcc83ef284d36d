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

using testing::HttpsServer;
using testing::SambaEnvironment;
using testing::SambaServer;

::testing::Environment* const kSamba =
    ::testing::AddGlobalTestEnvironment(new SambaEnvironment);

// Runs the built updater with `args` in `workDir`; gives its standard output.
std::string runUpdater(const std::filesystem::path& workDir,
                       std::vector<std::string> args) {
  const std::string program = std::string(UPDATER_TEST_BINARY_DIR) + "/updater";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string dir = workDir.string();
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

TEST(UpdaterOnShare, ReadsTheListAndAppendsTheLogOnTheShare) {
  SambaServer& samba = SambaEnvironment::server();
  const auto share = samba.shareDir(SambaServer::kShare);
  std::filesystem::create_directories(share / "fleet");
  testing::writeFile(share / "fleet/update.yaml", "All:\n  - name: svc\n");
  testing::writeFile(share / "fleet/updater.log", "earlier run\n");

  HttpsServer installer(7777);
  installer.reply("/api/v1/info",
                  {200, R"({"httpCode":200,"status":"OK","data":{)"
                        R"("version":"v1.4.2","integrations":[)"
                        R"({"name":"svc","version":"v1.0.0"},)"
                        R"({"name":"other","version":"v2.0.0"}]}})"});
  installer.reply("/api/v1/list", {200, R"({"httpCode":200,"status":"OK",)"
                                        R"("data":{"builds":["v1.0.0"]}})"});
  testing::ScopedTempDir work;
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

  const std::string log = testing::readFile(share / "fleet/updater.log");
  EXPECT_EQ(log, "earlier run\n" + out);
  EXPECT_TRUE(out.ends_with(" Update process completed!\n")) << out;
  EXPECT_EQ(out.find(SambaServer::kPassword), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  EXPECT_EQ(samba.waitForNoSessions(), 0);
}

}  // namespace
}  // namespace vorlo
