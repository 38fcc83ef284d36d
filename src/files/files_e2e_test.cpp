// A run of the built updater whose update list and log file lie on an SMB
// share, against a real Samba server and an installer stand-in on port 7777.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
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

// Starts the built updater with `args` in `workDir`, its standard output
// going to `outFile`; gives its process id.
pid_t startUpdater(const std::filesystem::path& workDir,
                   const std::filesystem::path& outFile,
                   std::vector<std::string> args) {
  const std::string program = std::string(UPDATER_TEST_BINARY_DIR) + "/updater";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string dir = workDir.string();
  const std::string out = outFile.string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(125);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// 16 tills start together and log to one file on the share (the installer is
// not reachable, so each run writes three entries). Every entry of every run
// is in the file once and whole, in three rounds.
TEST(UpdaterOnShare, SixteenConcurrentRunsKeepEveryEntry) {
  constexpr int kRuns = 16;
  SambaServer& samba = SambaEnvironment::server();
  const auto share = samba.shareDir(SambaServer::kShare);
  test::ScopedTempDir work;
  for (int round = 0; round < 3; ++round) {
    const std::string file = "fleet" + std::to_string(round) + ".log";
    std::vector<pid_t> runs;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(startUpdater(
          work.path(), work.path() / ("out" + std::to_string(i)),
          {"-silentMode=false", "-logFileName=\\\\127.0.0.1\\share\\" + file,
           std::string("-userName=") + SambaServer::kUser,
           std::string("-password=") + SambaServer::kPassword}));
    }
    for (pid_t pid : runs) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Every line that any run showed on its console, and how often.
    std::map<std::string, int> shown;
    for (int i = 0; i < kRuns; ++i) {
      const auto lines =
          linesOf(test::readFile(work.path() / ("out" + std::to_string(i))));
      ASSERT_EQ(lines.size(), 3u) << "run " << i;
      EXPECT_TRUE(lines.back().ends_with(" Update process completed!"));
      for (const auto& line : lines) ++shown[line];
    }
    std::map<std::string, int> kept;
    const auto lines = linesOf(test::readFile(share / file));
    for (const auto& line : lines) ++kept[line];
    EXPECT_EQ(lines.size(), 3u * kRuns) << "round " << round;
    EXPECT_EQ(kept, shown) << "round " << round;
    std::cout
        << "round " << round << ": " << lines.size() << " of " << 3 * kRuns
        << " entries kept, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms for the " << kRuns << " runs\n";
  }
  EXPECT_TRUE(std::filesystem::is_empty(work.path()) ||
              std::ranges::all_of(
                  std::filesystem::directory_iterator(work.path()),
                  [](const auto& entry) {
                    return entry.path().filename().string().starts_with("out");
                  }));
  EXPECT_EQ(samba.waitForNoSessions(), 0);
}

}  // namespace
}  // namespace vorlo
