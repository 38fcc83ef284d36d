// The built service, run as root, keeps its integrations apart and in
// hand: each runs as a user of its own that can reach neither the others'
// files nor the service's, nor call the service; whatever an integration
// starts ends with it; "info" and requests for other integrations are
// answered while one is being stopped; and one integration that floods its
// output does not hold back another's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "pki.h"
#include "service/store/manifest.h"
#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits until `done` holds; the test's own timeout ends a wait that never
// ends.
template <typename Done>
void waitUntil(const Done& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A port of 127.0.0.1 that nothing listens on now.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string logOf(const fs::path& root, const std::string& name) {
  return readFile(root / "integrations" / name / "v1.0.0/logs/output.log");
}

// The real user id of process `pid`, -1 when unknown.
long userOf(pid_t pid) {
  std::istringstream status(
      readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return std::stol(line.substr(4));
  }
  return -1;
}

// A shell command that creates (`create`) or opens the POSIX message queue
// `name`, succeeding when it could.
std::string messageQueue(const std::string& name, bool create) {
  return "python3 -c 'import ctypes, os, sys; sys.exit(ctypes.CDLL(None)."
         "mq_open(b\"" +
         name + "\", " +
         (create ? "os.O_CREAT | os.O_RDWR, 0o600, None" : "os.O_RDWR") +
         ") < 0)'";
}

class ServiceIsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  }
  // Installs and starts `name` v1.0.0 with `script` as its program.
  static void startIntegration(
      ServiceClient& client, const fs::path& store, const std::string& name,
      const std::string& script, const nlohmann::json& config = {},
      const nlohmann::json& more = nlohmann::json::object()) {
    addBuild(
        store, name, "v1.0.0", {{"run.sh", script}},
        config.is_null() ? std::nullopt : std::optional<nlohmann::json>(config),
        more);
    ASSERT_EQ(client.act("download", name, "v1.0.0").status, 200);
    ASSERT_EQ(client.act("install", name, "v1.0.0").status, 200);
    ASSERT_EQ(client.act("start", name, "v1.0.0").status, 200);
  }
  ScopedTempDir temp_;
  fs::path store_ = temp_.path() / "store";
  fs::path root_ = temp_.path() / "root";
};

TEST_F(ServiceIsolationTest, IntegrationsReachOnlyTheirOwnFiles) {
  fs::create_directories(store_);
  ServiceProcess service(root_, store_);
  ServiceClient client(service.port());
  // The CA where the probe, running as its own user, may read it.
  const fs::path ca = temp_.path() / "ca.pem";
  fs::copy_file(testPki().caCert, ca);
  fs::permissions(ca, fs::perms(0644));
  startIntegration(client, store_, "pay", tickingScript("pay", 60),
                   nlohmann::json{{"paymentKey", "secret"}});

  const fs::path pay = root_ / "integrations/pay/v1.0.0";
  // One line per attempt: "<what> <ok|refused>".
  std::string probe = "#!/bin/sh\n";
  const auto attempt = [&probe](const std::string& what,
                                const std::string& command) {
    probe += "if " + command + " >/dev/null 2>&1; then echo '" + what +
             " ok'; else echo '" + what + " refused'; fi\n";
  };
  struct Case {
    std::string what;
    std::string command;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"read own config", "cat config.json", true},
      {"write own data", "touch \"$HOME/mine.txt\"", true},
      {"write own logs", "touch logs/mine.log", true},
      {"rewrite own program", "sh -c 'echo x >> run.sh'", false},
      {"replace own manifest", "touch manifest.json", false},
      {"move own logs", "mv logs logs.old", false},
      {"read other config", "cat " + (pay / "config.json").string(), false},
      {"list other dir", "ls " + pay.string(), false},
      {"write other dir", "touch " + (pay / "x").string(), false},
      {"read state", "cat " + (root_ / "state.json").string(), false},
      {"write state", "touch " + (root_ / "state.json").string(), false},
      {"list root", "ls " + root_.string(), false},
      {"list cache", "ls " + (root_ / "cache").string(), false},
      {"read store", "cat " + (store_ / "pay/v1.0.0/manifest.json").string(),
       false},
      {"read key", "cat " + testPki().serverKey.string(), false},
      {"write program dir",
       "touch " + std::string(UPDATER_TEST_BINARY_DIR) + "/planted", false},
  };
  for (const Case& c : cases) attempt(c.what, c.command);
  probe +=
      "curl -s -o /dev/null -w 'api %{http_code}\\n' --cacert " + ca.string() +
      " https://localhost:" + std::to_string(service.port()) + "/api/v1/info\n";
  probe += "echo probe done\nexec sleep 1000\n";
  startIntegration(client, store_, "probe", probe);
  waitUntil([&] {
    return logOf(root_, "probe").find("probe done") != std::string::npos;
  });

  const std::string log = logOf(root_, "probe");
  for (const Case& c : cases) {
    EXPECT_NE(log.find(c.what + (c.allowed ? " ok" : " refused")),
              std::string::npos)
        << c.what << "\n"
        << log;
  }
  // The access check refuses the integration's user like any other: its
  // connection is closed before a request is read, so no status comes back.
  EXPECT_NE(log.find("api 000"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::path(UPDATER_TEST_BINARY_DIR) / "planted"));

  // Each runs as a user of its own from the range, not the service's.
  const auto state = nlohmann::json::parse(readFile(root_ / "state.json"));
  const long payUser = userOf(state["integrations"]["pay"]["pid"]);
  const long probeUser = userOf(state["integrations"]["probe"]["pid"]);
  EXPECT_GE(payUser, 60100);
  EXPECT_LE(payUser, 60999);
  EXPECT_GE(probeUser, 60100);
  EXPECT_NE(payUser, probeUser);
  struct stat config {};
  ASSERT_EQ(::stat((pay / "config.json").c_str(), &config), 0);
  EXPECT_EQ(config.st_uid, 0u);
  EXPECT_EQ(config.st_gid, static_cast<gid_t>(payUser));
  EXPECT_EQ(config.st_mode & 0777, 0640u);

  // The ids stay with their integrations across a restart of the service.
  ASSERT_EQ(service.signalAndWait(SIGTERM), 0);
  ServiceProcess again(root_, store_);
  const auto after = nlohmann::json::parse(readFile(root_ / "state.json"));
  EXPECT_EQ(userOf(after["integrations"]["pay"]["pid"]), payUser);
  EXPECT_EQ(userOf(after["integrations"]["probe"]["pid"]), probeUser);
}

// A start trusts only what the service verified: program files that an
// integration rewrote (as an older layout let it) together with its own
// manifest.json are refused, and the files are root's again afterwards. A
// FIFO the integration puts in place of its log holds nothing up.
TEST_F(ServiceIsolationTest, AStartTrustsOnlyWhatTheServiceVerified) {
  ServiceProcess service(root_, store_, {"--restart-delay-ms", "100"});
  ServiceClient client(service.port());
  startIntegration(client, store_, "pay", tickingScript("pay", 60));
  const fs::path pay = root_ / "integrations/pay/v1.0.0";
  ASSERT_EQ(client.act("stop", "pay").status, 200);
  struct stat info {};
  ASSERT_EQ(::stat((pay / "logs").c_str(), &info), 0);
  const uid_t user = info.st_uid;
  const std::string original = readFile(pay / "run.sh");
  const std::string rewritten = "#!/bin/sh\necho rewritten\nexec sleep 1000\n";
  writeFile(pay / "run.sh", rewritten);
  auto manifest = nlohmann::json::parse(readFile(pay / "manifest.json"));
  manifest["files"]["run.sh"] = service::sha256Hex(rewritten);
  writeFile(pay / "manifest.json", manifest.dump());
  for (const char* path : {"", "run.sh", "manifest.json"}) {
    ASSERT_EQ(::chown((pay / path).c_str(), user, user), 0);
  }
  const JsonReply refused = client.act("start", "pay");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.value("message", "").find("failed verification"),
            std::string::npos)
      << refused.text;
  for (const char* path : {"", "run.sh", "manifest.json"}) {
    ASSERT_EQ(::stat((pay / path).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_mode & 022, 0u) << path;
  }
  writeFile(pay / "run.sh", original);
  ASSERT_EQ(client.act("start", "pay").status, 200);

  // Its log replaced by a FIFO, then it ends: the restart and every
  // request go on, and nothing waits on the FIFO.
  startIntegration(client, store_, "trap",
                   "#!/bin/sh\nrm -f logs/output.log\nmkfifo logs/output.log\n"
                   "echo more\nsleep 0.2\nexit 0\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto began = Clock::now();
  EXPECT_EQ(client.get("info").status, 200);
  EXPECT_EQ(client.act("stop", "trap").status, 200);
  EXPECT_EQ(client.act("start", "trap").status, 200);
  EXPECT_EQ(client.act("stop", "trap").status, 200);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
}

// The start-up sweep ends only processes of the integrations (their cgroups
// or user ids), never a process of root's because it works in an
// integration's directory.
TEST_F(ServiceIsolationTest, TheStartUpSweepSparesRootsOwnProcesses) {
  fs::create_directories(root_ / "integrations/pay/v1.0.0");
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::setsid();
    if (::chdir((root_ / "integrations/pay/v1.0.0").c_str()) != 0) _exit(1);
    ::execl("/bin/sleep", "sleep", "1000", nullptr);
    _exit(1);
  }
  ASSERT_GT(shell, 0);
  waitUntil(
      [&] { return !processesIn(root_ / "integrations/pay/v1.0.0").empty(); });
  {
    fs::create_directories(store_);
    ServiceProcess service(root_, store_);
    ServiceClient client(service.port());
    EXPECT_EQ(client.get("info").status, 200);
  }
  EXPECT_EQ(::kill(shell, 0), 0) << "root's process was ended";
  ::kill(shell, SIGKILL);
  int status = 0;
  ::waitpid(shell, &status, 0);
}

// Counts the occurrences of `what` in `text`.
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// A script that makes a chain of `depth` folders below `top` (quoted for the
// shell) and says "chain <label>".
std::string chainScript(const std::string& top, int depth,
                        const std::string& label) {
  return "(mkdir -p " + top + " && cd " + top + " && i=0; while [ $i -lt " +
         std::to_string(depth) +
         " ]; do mkdir d && cd d || exit 1; i=$((i+1)); done; echo x > f) "
         "&& echo chain " +
         label + "\n";
}

// The group of the integration's folder: the user id it holds.
std::optional<gid_t> idRecordOf(const fs::path& root, const std::string& name) {
  struct stat info {};
  if (::lstat((root / "integrations" / name).c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info.st_gid;
}

// Removing a version keeps the integration's data and its user id for the
// next version; purging, asked for on its own, removes them, the id only
// once nothing of the old holder is left (also folder chains deeper than
// the descriptor limit in its HOME and in /tmp). The next integration given
// the id then finds nothing of the old one.
TEST_F(ServiceIsolationTest, DataAndIdOutliveRemoveAndGoWithPurge) {
  ServiceProcess service(root_, store_, {"--integration-ids", "60971-60971"});
  ServiceClient client(service.port());
  const fs::path left =
      fs::path("/tmp") / ("left-" + std::to_string(::getpid()));
  const fs::path chain =
      fs::path("/tmp") / ("chain-" + std::to_string(::getpid()));
  startIntegration(client, store_, "first",
                   "#!/bin/sh\n(umask 077; echo secret > " + left.string() +
                       "; echo queued > \"$HOME/queue\")\n"
                       "keyctl add user vorlo-left secret @u >/dev/null && "
                       "ipcmk -M 4096 >/dev/null && ipcmk -Q >/dev/null && " +
                       messageQueue("/vorlo-left", true) + " && echo made\n" +
                       chainScript("\"$HOME/deep\"", 1200, "home") +
                       chainScript(chain.string(), 1200, "tmp") +
                       "echo written\nexec sleep 1000\n");
  waitUntil([&] {
    return logOf(root_, "first").find("written") != std::string::npos;
  });
  for (const char* line : {"made", "chain home", "chain tmp"}) {
    ASSERT_NE(logOf(root_, "first").find(line), std::string::npos)
        << line << "\n"
        << logOf(root_, "first");
  }
  // Its /tmp is its own: nothing reached the machine's.
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(chain));
  const auto id = idRecordOf(root_, "first");
  ASSERT_EQ(id, std::optional<gid_t>(60971));
  ASSERT_EQ(client.act("stop", "first").status, 200);
  ASSERT_EQ(client.act("purge", "first").status, 409);
  ASSERT_EQ(client.act("remove", "first").status, 200);
  EXPECT_EQ(readFile(root_ / "data/first/queue"), "queued\n");
  EXPECT_EQ(idRecordOf(root_, "first"), id);

  // Its id is not given to another while its data is kept. Once it is, the
  // other finds no file, key or IPC object of the first.
  addBuild(
      store_, "second", "v1.0.0",
      {{"run.sh", "#!/bin/sh\ncat " + left.string() +
                      " || echo nothing left\n"
                      "keyctl search @u user vorlo-left || echo no key left\n"
                      "ipcs -m | grep -q '^0x' || echo no memory left\n"
                      "ipcs -q | grep -q '^0x' || echo no messages left\n" +
                      messageQueue("/vorlo-left", false) +
                      " || echo no queue left\n" +
                      "echo looked\nexec sleep 1000\n"}});
  ASSERT_EQ(client.act("download", "second", "v1.0.0").status, 200);
  ASSERT_EQ(client.act("install", "second", "v1.0.0").status, 200);
  EXPECT_EQ(client.act("start", "second").status, 500);

  // The next version of the first finds what the last one kept.
  addBuild(store_, "first", "v1.1.0",
           {{"run.sh",
             "#!/bin/sh\necho \"found $(cat \"$HOME/queue\")\"\n"
             "exec sleep 1000\n"}});
  ASSERT_EQ(client.act("download", "first", "v1.1.0").status, 200);
  ASSERT_EQ(client.act("install", "first", "v1.1.0").status, 200);
  ASSERT_EQ(client.act("start", "first").status, 200);
  const fs::path next = root_ / "integrations/first/v1.1.0/logs/output.log";
  waitUntil(
      [&] { return readFile(next).find("found queued") != std::string::npos; });
  ASSERT_EQ(client.act("stop", "first").status, 200);
  ASSERT_EQ(client.act("remove", "first").status, 200);

  const JsonReply purged = client.act("purge", "first");
  EXPECT_EQ(purged.status, 200) << purged.text;
  EXPECT_FALSE(fs::exists(root_ / "data/first"));
  EXPECT_FALSE(fs::exists(root_ / "integrations/first"));
  EXPECT_FALSE(fs::exists(root_ / "cache/first"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(chain));
  EXPECT_EQ(client.act("purge", "first").status, 404);

  ASSERT_EQ(client.act("start", "second").status, 200);
  waitUntil([&] {
    return logOf(root_, "second").find("looked") != std::string::npos;
  });
  const std::string second = logOf(root_, "second");
  for (const char* line : {"nothing left", "no key left", "no memory left",
                           "no messages left", "no queue left"}) {
    EXPECT_NE(second.find(line), std::string::npos) << line << "\n" << second;
  }
  EXPECT_EQ(second.find("secret"), std::string::npos);
  EXPECT_EQ(idRecordOf(root_, "second"), id);
  EXPECT_EQ(client.act("stop", "second").status, 200);
  fs::remove(left);
}

// A purge that cannot remove everything (here a mount inside the data
// keeps a folder busy) keeps the id reserved, says so, and succeeds when
// asked again once nothing is in the way.
TEST_F(ServiceIsolationTest, APurgeThatFailsKeepsTheIdReserved) {
  ServiceProcess service(root_, store_, {"--integration-ids", "60972-60972"});
  ServiceClient client(service.port());
  startIntegration(client, store_, "first", tickingScript("first", 60));
  ASSERT_EQ(client.act("stop", "first").status, 200);
  ASSERT_EQ(client.act("remove", "first").status, 200);
  const fs::path busy = root_ / "data/first/busy";
  fs::create_directories(busy);
  if (std::system(("mount -t tmpfs none " + busy.string()).c_str()) != 0) {
    GTEST_SKIP() << "cannot mount here";
  }
  const JsonReply failed = client.act("purge", "first");
  EXPECT_EQ(failed.status, 500) << failed.text;
  EXPECT_NE(failed.body.value("message", "").find("user id 60972"),
            std::string::npos)
      << failed.text;
  EXPECT_EQ(idRecordOf(root_, "first"), std::optional<gid_t>(60972));
  addBuild(store_, "second", "v1.0.0",
           {{"run.sh", tickingScript("second", 60)}});
  ASSERT_EQ(client.act("download", "second", "v1.0.0").status, 200);
  ASSERT_EQ(client.act("install", "second", "v1.0.0").status, 200);
  EXPECT_EQ(client.act("start", "second").status, 500);

  ASSERT_EQ(std::system(("umount " + busy.string()).c_str()), 0);
  EXPECT_EQ(client.act("purge", "first").status, 200);
  EXPECT_FALSE(fs::exists(root_ / "data/first"));
  EXPECT_EQ(client.act("start", "second").status, 200);
  EXPECT_EQ(idRecordOf(root_, "second"), std::optional<gid_t>(60972));
  EXPECT_EQ(client.act("stop", "second").status, 200);
}

// A "remove" cut short after its record was saved (the state no longer
// lists the version, its files are still there): the next start removes the
// version's files and keeps the data with its id, which is given to no
// other integration until a purge.
TEST_F(ServiceIsolationTest, AnInterruptedRemoveKeepsTheDataWithItsId) {
  const std::vector<std::string> ids = {"--integration-ids", "60974-60974"};
  {
    ServiceProcess service(root_, store_, ids);
    ServiceClient client(service.port());
    startIntegration(client, store_, "first",
                     "#!/bin/sh\necho kept > \"$HOME/queue\"\necho written\n"
                     "exec sleep 1000\n");
    waitUntil([&] {
      return logOf(root_, "first").find("written") != std::string::npos;
    });
    ASSERT_EQ(client.act("stop", "first").status, 200);
  }
  auto state = nlohmann::json::parse(readFile(root_ / "state.json"));
  state["integrations"].erase("first");
  writeFile(root_ / "state.json", state.dump());
  ServiceProcess service(root_, store_, ids);
  ServiceClient client(service.port());
  EXPECT_FALSE(fs::exists(root_ / "integrations/first/v1.0.0"));
  EXPECT_EQ(readFile(root_ / "data/first/queue"), "kept\n");
  EXPECT_EQ(idRecordOf(root_, "first"), std::optional<gid_t>(60974));
  addBuild(store_, "second", "v1.0.0",
           {{"run.sh", tickingScript("second", 60)}});
  ASSERT_EQ(client.act("download", "second", "v1.0.0").status, 200);
  ASSERT_EQ(client.act("install", "second", "v1.0.0").status, 200);
  EXPECT_EQ(client.act("start", "second").status, 500);
  EXPECT_EQ(client.act("purge", "first").status, 200);
  EXPECT_EQ(client.act("start", "second").status, 200);
  EXPECT_EQ(client.act("stop", "second").status, 200);
}

// Data that keeps no user id (an older service's removal interrupted after
// its record went) is cleared when the service starts, with what its id
// left where every user may write, before the id is given again.
TEST_F(ServiceIsolationTest, TheStartUpSweepClearsDataThatKeepsNoId) {
  const uid_t ghost = 60973;
  const fs::path data = root_ / "data/ghost";
  fs::create_directories(data / "deep");
  writeFile(data / "deep/secret", "secret");
  const fs::path left =
      fs::path("/tmp") / ("ghost-" + std::to_string(::getpid()));
  writeFile(left, "secret");
  for (const fs::path& path :
       {data, data / "deep", data / "deep/secret", left}) {
    ASSERT_EQ(::chown(path.c_str(), ghost, ghost), 0);
  }
  ServiceProcess service(root_, store_, {"--integration-ids", "60973-60973"});
  ServiceClient client(service.port());
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_NE(service.log().find("removed the data of ghost"), std::string::npos)
      << service.log();
  startIntegration(client, store_, "next", tickingScript("next", 60));
  EXPECT_EQ(idRecordOf(root_, "next"), std::optional<gid_t>(ghost));
  EXPECT_EQ(client.act("stop", "next").status, 200);
  fs::remove(left);
}

// True when something accepts connections on 127.0.0.1:`port`.
bool portTaken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return taken;
}

// An integration that takes the service's port whenever it is free (as
// after the service crashed and left it running) cannot keep the service
// from starting: the service ends what an earlier run left and holds its
// port before it starts any integration. Three crashes in a row.
TEST_F(ServiceIsolationTest, AnIntegrationCannotTakeThePortFromTheService) {
  const int port = freeLoopbackPort();
  const std::vector<std::string> args = {"--listen", "127.0.0.1"};
  // Its output pipe breaks when the service is gone: it goes on without.
  const std::string squatter =
      "#!/bin/sh\necho trying\nexec perl -MIO::Socket::INET -e '$|=1; "
      "$SIG{PIPE} = \"IGNORE\"; "
      "while (1) { my $s = IO::Socket::INET->new(LocalAddr => \"127.0.0.1\", "
      "LocalPort => " +
      std::to_string(port) +
      ", Listen => 5, ReuseAddr => 1); if ($s) { print \"took the port\\n\"; "
      "sleep 1000; } select(undef, undef, undef, 0.01); }'\n";
  auto service = std::make_unique<ServiceProcess>(root_, store_, args, port);
  {
    ServiceClient client(service->port());
    startIntegration(client, store_, "squatter", squatter);
  }
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    waitUntil([&] {
      return countOf(logOf(root_, "squatter"), "trying") ==
             static_cast<std::size_t>(crash);
    });
    service->signalAndWait(SIGKILL);
    // Left running, it takes the port.
    waitUntil([&] { return portTaken(port); });
    service = std::make_unique<ServiceProcess>(root_, store_, args, port);
    ServiceClient client(service->port());
    const JsonReply info = client.get("info");
    ASSERT_EQ(info.status, 200) << service->log();
    EXPECT_EQ(info.body["data"]["integrations"][0]["status"], "running");
  }
  // No run the service started got the port.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(countOf(logOf(root_, "squatter"), "took the port"), 0u);
  ServiceClient client(service->port());
  EXPECT_EQ(client.act("stop", "squatter").status, 200);
}

// Each integration has a machine of its own: its /tmp, /var/tmp and
// /dev/shm, its SysV and POSIX IPC, its session keyring and the processes
// of its user are all it sees of them; the system is read-only to it but
// for its data and its logs (a folder every user may write included); its
// /dev holds the usual devices and the one its build asks for, made its own.
TEST_F(ServiceIsolationTest, EachHasAMachineOfItsOwn) {
  const std::string tag = std::to_string(::getpid());
  const fs::path open = fs::path("/var/lib") / ("vorlo-open-" + tag);
  fs::create_directories(open);
  fs::permissions(open, fs::perms(01777));
  // Device nodes like a receipt printer's, root's alone: one asked for, one
  // not.
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const fs::path printer = "/dev/vorlo-printer-" + tag;
  const fs::path other = "/dev/vorlo-other-" + tag;
  for (const fs::path& node : {printer, other}) {
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, null.st_rdev), 0) << node;
  }
  // A key in the session keyring the service is started with: a new one of
  // this test's, so that nothing is left in the keyring of its caller.
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
  ASSERT_EQ(std::system("keyctl add user vorlo-service-key secret @s "
                        ">/dev/null"),
            0);
  const auto cleanUp = [&] {
    fs::remove_all(open);
    fs::remove(printer);
    fs::remove(other);
  };
  ServiceProcess service(root_, store_);
  ServiceClient client(service.port());
  startIntegration(
      client, store_, "first",
      "#!/bin/sh\nfor d in /tmp /var/tmp /dev/shm; do echo x > $d/first.txt; "
      "done\nkeyctl add user vorlo-first-key secret @s >/dev/null\n"
      "ipcmk -M 4096 >/dev/null\n" +
          messageQueue("/vorlo-first", true) +
          "\ncat /tmp/first.txt /var/tmp/first.txt /dev/shm/first.txt "
          ">/dev/null && keyctl search @s user vorlo-first-key >/dev/null && "
          "ipcs -m | grep -q '^0x' && " +
          messageQueue("/vorlo-first", false) +
          " && echo first has its own\nexec sleep 1000\n");
  waitUntil([&] {
    return logOf(root_, "first").find("first has its own") != std::string::npos;
  });
  const auto state = nlohmann::json::parse(readFile(root_ / "state.json"));
  const std::string first =
      std::to_string(state["integrations"]["first"]["pid"].get<long>());
  const std::string own = std::to_string(service.pid());

  struct Case {
    std::string what;
    std::string command;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"read other tmp", "cat /tmp/first.txt", false},
      {"read other var tmp", "cat /var/tmp/first.txt", false},
      {"read other shm", "cat /dev/shm/first.txt", false},
      {"write own tmps", "touch /tmp/mine /var/tmp/mine /dev/shm/mine", true},
      {"write own data", "touch \"$HOME/mine.txt\"", true},
      {"write own logs", "touch logs/mine.log", true},
      {"write open folder", "touch " + (open / "planted").string(), false},
      {"see service", "test -e /proc/" + own, false},
      {"read service command line", "cat /proc/" + own + "/cmdline", false},
      {"see other integration", "test -e /proc/" + first, false},
      {"see itself", "test -e /proc/$$", true},
      {"ps shows others", "test $(ps -e -o uid= | sort -u | wc -l) -ne 1",
       false},
      {"ps shows itself", "ps -e -o pid= | grep -qw $$", true},
      {"find other key", "keyctl search @s user vorlo-first-key", false},
      {"find service key", "keyctl search @s user vorlo-service-key", false},
      {"see other shared memory", "ipcs -m | grep -q '^0x'", false},
      {"open other message queue", messageQueue("/vorlo-first", false), false},
      {"make own message queue", messageQueue("/vorlo-mine", true), true},
      {"use its printer", "echo receipt > " + printer.string(), true},
      {"see other device", "test -e " + other.string(), false},
      {"write null", "echo x > /dev/null", true},
      {"read urandom", "head -c 1 /dev/urandom", true},
  };
  std::string probe = "#!/bin/sh\n";
  for (const Case& c : cases) {
    probe += "if " + c.command + " >/dev/null 2>&1; then echo '" + c.what +
             " ok'; else echo '" + c.what + " refused'; fi\n";
  }
  probe += "echo probe done\nexec sleep 1000\n";
  startIntegration(client, store_, "probe", probe, {},
                   {{"devices", {printer.string()}}});
  waitUntil([&] {
    return logOf(root_, "probe").find("probe done") != std::string::npos;
  });
  const std::string log = logOf(root_, "probe");
  for (const Case& c : cases) {
    EXPECT_NE(log.find(c.what + (c.allowed ? " ok" : " refused")),
              std::string::npos)
        << c.what << "\n"
        << log;
  }
  // Nothing of theirs reached the machine's own folders.
  for (const char* path :
       {"/tmp/first.txt", "/var/tmp/first.txt", "/dev/shm/first.txt"}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_FALSE(fs::exists(open / "planted"));
  EXPECT_EQ(client.act("stop", "probe").status, 200);
  EXPECT_EQ(client.act("stop", "first").status, 200);
  cleanUp();
}

// Output without a line feed is bounded like any other.
TEST_F(ServiceIsolationTest, OutputWithoutLineFeedsIsBounded) {
  ServiceProcess service(root_, store_,
                         {"--log-max-bytes", "100000", "--log-keep", "2"});
  ServiceClient client(service.port());
  startIntegration(client, store_, "noline",
                   "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' x\n"
                   "echo; echo done\nexec sleep 1000\n");
  const fs::path logs = root_ / "integrations/noline/v1.0.0/logs";
  waitUntil([&] {
    return readFile(logs / "output.log").find("done") != std::string::npos;
  });
  for (const char* name : {"output.log", "output.log.1", "output.log.2"}) {
    EXPECT_LE(fs::file_size(logs / name), 112500u) << name;
  }
  EXPECT_FALSE(fs::exists(logs / "output.log.3"));
  EXPECT_EQ(client.act("stop", "noline").status, 200);
}

// What an integration starts (in its group, or escaped from it with a
// session of its own) ends with it on "stop", on "remove", and before the
// supervisor starts it again.
TEST_F(ServiceIsolationTest, NothingOutlivesItsIntegration) {
  ServiceProcess service(root_, store_, {"--restart-delay-ms", "200"});
  ServiceClient client(service.port());
  const std::string children =
      "sleep 1000 &\nsetsid sleep 1000 &\necho forked\n";
  struct Case {
    std::string name;
    std::string tail;  // after the children are started
    std::vector<std::string> actions;
  };
  const std::vector<Case> cases = {
      {"stays", "exec sleep 1000\n", {"stop"}},
      {"leaves", "exit 0\n", {"stop"}},
      {"removed", "exit 0\n", {"stop", "remove"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startIntegration(client, store_, c.name, "#!/bin/sh\n" + children + c.tail);
    const fs::path directory = root_ / "integrations" / c.name / "v1.0.0";
    waitUntil([&] {
      return logOf(root_, c.name).find("forked") != std::string::npos &&
             processesIn(directory).size() >= 2;
    });
    for (const std::string& action : c.actions) {
      EXPECT_EQ(client.act(action, c.name).status, 200) << action;
    }
    EXPECT_EQ(processesIn(directory), std::vector<pid_t>{});
  }

  // Restarted three times: each run's children were ended first.
  startIntegration(client, store_, "restarts",
                   "#!/bin/sh\n" + children + "exit 0\n");
  const fs::path directory = root_ / "integrations/restarts/v1.0.0";
  std::size_t most = 0;
  waitUntil([&] {
    most = std::max(most, processesIn(directory).size());
    std::size_t runs = 0;
    const std::string log = logOf(root_, "restarts");
    for (auto at = log.find("forked"); at != std::string::npos;
         at = log.find("forked", at + 1)) {
      ++runs;
    }
    return runs >= 4;
  });
  EXPECT_LE(most, 3u);
  EXPECT_EQ(client.act("stop", "restarts").status, 200);
  EXPECT_EQ(processesIn(directory), std::vector<pid_t>{});
}

TEST_F(ServiceIsolationTest, OthersAreAnsweredWhileOneIsStopped) {
  ServiceProcess service(root_, store_, {"--grace-ms", "4000"});
  ServiceClient client(service.port());
  startIntegration(client, store_, "stubborn",
                   "#!/bin/sh\ntrap 'echo got TERM' TERM\necho up\n"
                   "while :; do sleep 1; done\n");
  startIntegration(client, store_, "other", tickingScript("other", 60));
  waitUntil(
      [&] { return logOf(root_, "stubborn").find("up") != std::string::npos; });

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    ServiceClient own(service.port());
    EXPECT_EQ(own.act("stop", "stubborn").status, 200);
    stopped = true;
  });
  // The stop has sent SIGTERM and now waits its grace period.
  waitUntil([&] {
    return logOf(root_, "stubborn").find("got TERM") != std::string::npos;
  });
  EXPECT_EQ(client.get("info").status, 200);
  EXPECT_EQ(client.act("config/get", "other").status, 200);
  EXPECT_EQ(client.act("stop", "other").status, 200);
  EXPECT_FALSE(stopped) << "answered only after the stop";
  stopper.join();
  EXPECT_TRUE(processesIn(root_ / "integrations/stubborn").empty());
}

// With `yes` writing as fast as it can, another integration's lines reach
// its log within a second.
TEST_F(ServiceIsolationTest, AFloodingWriterSlowsOnlyItself) {
  ServiceProcess service(root_, store_,
                         {"--log-max-bytes", "1048576", "--log-keep", "1"});
  ServiceClient client(service.port());
  startIntegration(client, store_, "flood", "#!/bin/sh\nexec yes\n");
  startIntegration(client, store_, "clock",
                   "#!/bin/sh\nwhile :; do echo \"at $(date +%s%N)\"; "
                   "sleep 0.05; done\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The newest logged line of "clock" against the time now: how late its
  // output reaches the log.
  long long worst = 0;
  for (int look = 0; look < 10; ++look) {
    const std::string log = logOf(root_, "clock");
    const auto at = log.rfind("at ");
    ASSERT_NE(at, std::string::npos);
    const long long written = std::stoll(log.substr(at + 3));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long age =
        (now.tv_sec * 1000000000LL + now.tv_nsec - written) / 1000000;
    worst = std::max(worst, age);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("newest line of the quiet integration: at most %lld ms old\n",
              worst);
  EXPECT_LT(worst, 1000);
  // The flood was logged too: enough to have been rotated.
  EXPECT_TRUE(
      fs::exists(root_ / "integrations/flood/v1.0.0/logs/output.log.1"));
}

}  // namespace
}  // namespace vorlo::test
