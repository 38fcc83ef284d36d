/*
 * Runs a private smbd for a test program and asks it about its sessions. start() builds a
 * temporary directory holding configuration, user database and shares, forks smbd and polls the
 * port until it answers; stop() ends the whole process group, and the destructor then deletes the
 * directory. The process id decides what may run: it is positive just while there is a child to
 * signal and reap. The environment class starts one static server and publishes it through a
 * file-wide pointer that its accessor dereferences, so tests reach it after a successful SetUp().
 */
#include "samba_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace vorlo::test {

namespace {

constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr int kSmbPort = 445;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(50);

// Runs a shell command, feeding `input` to its standard input; returns its
// exit status, or -1.
int runWithInput(const std::string& command, const std::string& input) {
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  std::fwrite(input.data(), 1, input.size(), pipe);
  // pclose() closes the pipe, which gives the command its end of input, and waits for it; a
  // command killed by a signal yields -1 here.
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command and gives its standard output.
std::string runForOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    output.append(chunk, n);
  }
  pclose(pipe);
  return output;
}

bool portAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Makes sure the Unix account behind the Samba user exists.
bool ensureUnixUser(const char* name) {
  if (getpwnam(name) != nullptr) return true;
  const std::string command =
      std::string(
          "useradd --system --no-create-home --shell /usr/sbin/nologin ") +
      name + " >/dev/null 2>&1";
  (void)std::system(command.c_str());
  // Another test program may have created it at the same time.
  return getpwnam(name) != nullptr;
}

// Puts databases, locks and logs under `dir`, apart from those of a Samba installed on the
// machine.
std::string configText(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  std::ostringstream conf;
  conf << "[global]\n"
       << "  server role = standalone server\n"
       << "  workgroup = WORKGROUP\n"
       << "  smb ports = " << kSmbPort << "\n"
       << "  interfaces = 127.0.0.1\n"
       << "  bind interfaces only = yes\n"
       << "  disable netbios = yes\n"
       << "  server min protocol = SMB2_02\n"
       << "  passdb backend = tdbsam:" << d << "/passdb.tdb\n"
       << "  private dir = " << d << "/private\n"
       << "  lock directory = " << d << "/lock\n"
       << "  state directory = " << d << "/state\n"
       << "  cache directory = " << d << "/cache\n"
       << "  pid directory = " << d << "/pid\n"
       << "  ncalrpc dir = " << d << "/ncalrpc\n"
       << "  binddns dir = " << d << "/binddns\n"
       << "  log file = " << d << "/log.smbd\n"
       << "  map to guest = never\n"
       << "  load printers = no\n"
       << "  printcap name = /dev/null\n"
       << "  disable spoolss = yes\n"
       << "  obey pam restrictions = no\n"
       << "  unix password sync = no\n";
  for (const char* share : {SambaServer::kShare, SambaServer::kOtherShare,
                            SambaServer::kReadOnlyShare}) {
    const bool readOnly = std::string(share) == SambaServer::kReadOnlyShare;
    conf << "[" << share << "]\n"
         << "  path = " << d << "/shares/" << share << "\n"
         << "  read only = " << (readOnly ? "yes" : "no") << "\n"
         << "  guest ok = no\n"
         << "  force user = root\n"
         << "  create mask = 0644\n";
  }
  return conf.str();
}

// Set once start() has succeeded and cleared by TearDown(); null otherwise.
SambaServer* current = nullptr;

}  // namespace

SambaServer::~SambaServer() {
  stop();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::filesystem::path SambaServer::shareDir(const std::string& name) const {
  return dir_ / "shares" / name;
}

std::filesystem::path SambaServer::configFile() const {
  return dir_ / "smb.conf";
}

std::string SambaServer::start() {
  if (pid_ > 0) return {};
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vorlo_samba_XXXXXX").string();
  // mkdtemp() replaces the six X in the string's own buffer, so `pattern` then holds the real
  // path.
  if (mkdtemp(pattern.data()) == nullptr) return "cannot make a directory";
  dir_ = pattern;
  for (const char* sub :
       {"private", "lock", "state", "cache", "pid", "ncalrpc", "binddns",
        "shares/share", "shares/other", "shares/lists"}) {
    std::filesystem::create_directories(dir_ / sub);
  }
  // smbpasswd reads this file to find the user database, so it is written before the user is
  // added.
  writeFile(configFile(), configText(dir_));
  if (!ensureUnixUser(kUser)) {
    return std::string("cannot create the Unix user ") + kUser;
  }
  // With -s, smbpasswd takes the new password and its repetition from standard input.
  const std::string password = std::string(kPassword) + "\n" + kPassword + "\n";
  const std::string addUser = "smbpasswd -c '" + configFile().string() +
                              "' -a -s " + kUser + " >/dev/null 2>&1";
  if (runWithInput(addUser, password) != 0) {
    return "smbpasswd could not add the test user";
  }
  // Checked before the fork: a foreign server on the port would answer the polls below and pass
  // for this smbd.
  if (portAccepts(kSmbPort)) return "port 445 is already in use";

  // Everything the child needs is made before fork.
  const std::string conf = configFile().string();
  const std::string out = (dir_ / "smbd.out").string();
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return "fork failed";
  if (pid_ == 0) {
    // A group of its own, so stop() reaches smbd's per-client children too;
    // and smbd ends when the test program dies without stopping it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl(). If the parent died before,
    // the child already has another parent and leaves here.
    if (getppid() != parent) _exit(1);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execl(kSmbd, "smbd", "--foreground", "--no-process-group", "--debug-stdout",
          "-d", "1", "-s", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl() fails; _exit() skips the exit handlers and stdio buffers copied
    // from the test program.
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists before stop() signals it, whichever process
  // runs first.
  setpgid(pid_, pid_);

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!portAccepts(kSmbPort)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has reaped the child; clearing the id keeps stop() from signalling a process
      // group that may reuse the number.
      pid_ = -1;
      return "smbd ended early: " + readFile(out);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      return "smbd did not accept connections in time: " + readFile(out);
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return {};
}

void SambaServer::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  int status = 0;
  // 0 means the child still runs; its id or an error ends the loop. With 5 s and steps of 50 ms
  // there are about 100 polls before SIGKILL.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // Children that outlived smbd go with their group.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

std::string SambaServer::statusJson() const {
  return runForOutput("smbstatus -s '" + configFile().string() +
                      "' --json 2>/dev/null");
}

int SambaServer::sessionCount() const {
  // Parsing without exceptions turns an empty or broken text into a discarded value, reported as
  // -1.
  const auto status = nlohmann::json::parse(statusJson(), nullptr, false);
  if (status.is_discarded() || !status.is_object()) return -1;
  const auto sessions = status.find("sessions");
  if (sessions == status.end()) return 0;
  return static_cast<int>(sessions->size());
}

int SambaServer::waitForNoSessions(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int count = sessionCount();
    // A failed count of -1 is polled again like a positive one, and is returned if it is still
    // there at the deadline. Even a zero limit gets one count.
    if (count == 0 || std::chrono::steady_clock::now() > deadline) {
      return count;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

void SambaEnvironment::SetUp() {
  // Static, so the object outlives TearDown() and its destructor removes the directory at program
  // exit.
  static SambaServer server;
  const std::string problem = server.start();
  // A failure returns from SetUp() here and leaves `current` null, which TearDown() checks.
  ASSERT_EQ(problem, "") << "the Samba server could not start";
  current = &server;
}

void SambaEnvironment::TearDown() {
  if (current != nullptr) current->stop();
  current = nullptr;
}

SambaServer& SambaEnvironment::server() { return *current; }

}  // namespace vorlo::test

// libsmbclient keeps the name of its debug log file from every new context
// and never frees it (allocated through talloc, which only the Samba
// libraries use); that is the library's own and not reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:debug_set_logfile\nleak:libtalloc.so\n";
}
