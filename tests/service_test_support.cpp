#include "service_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pki.h"
#include "platform/unique_fd.h"
#include "service/store/manifest.h"
#include "test_support.h"

namespace vorlo::test {

namespace fs = std::filesystem;

// std::to_string() writes six decimals, so 0.2 becomes `sleep 0.200000`; the sleep in use must
// accept fractions.
std::string tickingScript(const std::string& tag, double periodSeconds) {
  return "#!/bin/sh\n"
         "while true; do\n"
         "  echo \"" +
         tag + " tick $(date +%s)\"\n" + "  sleep " +
         std::to_string(periodSeconds) +
         "\n"
         "done\n";
}

void addBuild(const fs::path& store, const std::string& name,
              const std::string& version,
              const std::vector<std::pair<std::string, std::string>>& files,
              const std::optional<nlohmann::json>& config,
              const nlohmann::json& more) {
  const fs::path directory = store / name / version;
  fs::create_directories(directory);
  nlohmann::json manifest = {{"name", name},
                             {"version", version},
                             {"binary", files.front().first},
                             {"files", nlohmann::json::object()}};
  for (const auto& [file, content] : files) {
    fs::create_directories((directory / file).parent_path());
    writeFile(directory / file, content);
    manifest["files"][file] = service::sha256Hex(content);
  }
  if (config) manifest["config"] = *config;
  manifest.update(more);
  writeFile(directory / "manifest.json", manifest.dump(2));
}

const SigningKey& testSigningKey() {
  static const SigningKey key(fs::path(UPDATER_TEST_BINARY_DIR) /
                              "test-signing/private.pem");
  return key;
}

bool processAlive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The process name in parentheses may itself hold spaces or `)`, so the last `)` is taken. In
  // `42 (my app) Z 1` it is at index 10 and the state at 12; Z, a zombie, counts as not alive.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         stat[close + 2] != 'Z';
}

std::vector<pid_t> processesIn(const fs::path& directory) {
  std::vector<pid_t> found;
  // The kernel gives cwd links with symlinks resolved, so the prefix has to be resolved too.
  const std::string prefix = fs::weakly_canonical(directory).string();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code inner;
    const fs::path cwd = fs::read_symlink(it->path() / "cwd", inner);
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!inner && cwd.string().starts_with(prefix) && processAlive(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

namespace {

// The command line of ServiceProcess (see there), reporting on `readyFile`.
std::vector<std::string> serviceCommand(
    const fs::path& root, const fs::path& store,
    const std::vector<std::string>& extraArgs, int port,
    const fs::path& program, std::optional<std::vector<std::string>> launcher,
    const fs::path& readyFile) {
  const TestPki& pki = testPki();
  std::vector<std::string> args = {
      program.empty()
          ? std::string(UPDATER_TEST_BINARY_DIR) + "/installer-service"
          : program.string(),
      "--root",
      root.string(),
      "--store",
      store.string(),
      "--cert",
      pki.serverCert.string(),
      "--key",
      pki.serverKey.string(),
      "--port",
      std::to_string(port),
      "--ready-file",
      readyFile.string(),
      "--grace-ms",
      "2000"};
  if (port == 0) {
    args.insert(args.end(), {"--listen", "127.0.0.1"});
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // A launcher given as {"-x"} yields `installer-service-launcher -x -- installer-service --root
  // ...`. An engaged but empty list still puts the launcher in front.
  if (launcher) {
    launcher->insert(launcher->begin(), std::string(UPDATER_TEST_BINARY_DIR) +
                                            "/installer-service-launcher");
    launcher->push_back("--");
    args.insert(args.begin(), launcher->begin(), launcher->end());
  }
  return args;
}

// Starts `args` with its standard error appended to `logFile`.
pid_t startLogged(std::vector<std::string> args, const fs::path& logFile) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until execv(). They are
  // built before the fork, so the child need not allocate.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // O_APPEND keeps the earlier log when a service is started again on the same root.
  const int logFd =
      ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(logFd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  return pid;
}

}  // namespace

ServiceProcess::ServiceProcess(
    const fs::path& root, const fs::path& store,
    std::vector<std::string> extraArgs, int port, const fs::path& program,
    std::optional<std::vector<std::string>> launcher) {
  fs::create_directories(root);
  // Both files lie beside the root, not in it: for `/tmp/t/svc` they are `/tmp/t/svc.service.log`
  // and `/tmp/t/svc.ready`.
  logFile_ = root.parent_path() / (root.filename().string() + ".service.log");
  readyFile_ = root.parent_path() / (root.filename().string() + ".ready");
  // A ready file from an earlier service on this root would make waitReady() return the old port.
  fs::remove(readyFile_);
  pid_ = startLogged(serviceCommand(root, store, extraArgs, port, program,
                                    std::move(launcher), readyFile_),
                     logFile_);
  port_ = waitReady();
}

EndedStart startToEnd(const fs::path& root, const fs::path& store,
                      const fs::path& logFile,
                      const std::vector<std::string>& extraArgs,
                      const fs::path& program,
                      std::optional<std::vector<std::string>> launcher,
                      double seconds) {
  return stopAfterStart(root, store, logFile, std::nullopt, extraArgs, program,
                        std::move(launcher), seconds);
}

EndedStart stopAfterStart(const fs::path& root, const fs::path& store,
                          const fs::path& logFile,
                          std::optional<std::chrono::microseconds> stopAfter,
                          const std::vector<std::string>& extraArgs,
                          const fs::path& program,
                          std::optional<std::vector<std::string>> launcher,
                          double seconds) {
  const fs::path readyFile = logFile.string() + ".ready";
  const pid_t pid =
      startLogged(serviceCommand(root, store, extraArgs, 0, program,
                                 std::move(launcher), readyFile),
                  logFile);
  if (stopAfter) {
    std::this_thread::sleep_for(*stopAfter);
    ::kill(pid, SIGTERM);
  }
  EndedStart ended;
  int status = 0;
  if (!within(seconds,
              [&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    ended.inTime = true;
    if (WIFEXITED(status)) ended.exitStatus = WEXITSTATUS(status);
  }
  ended.log = readFile(logFile);
  ended.becameReady = fs::exists(readyFile);
  return ended;
}

// Called before the service is made to report again, it keeps waitReady() from accepting the
// previous report.
void ServiceProcess::forgetReady() { fs::remove(readyFile_); }

int ServiceProcess::waitReady() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string ready = readFile(readyFile_);
    // The final newline shows that the line is complete: a read that catches just 84 of 8443 is
    // polled again instead of being taken as port 84.
    if (!ready.empty() && ready.back() == '\n') {
      port_ = std::stoi(ready);
      return port_;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("installer-service ended at start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("installer-service did not get ready: " + log());
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // 1000 polls of 10 ms give the service about 10 s to end, well above the 2000 ms passed as
    // --grace-ms, before SIGKILL.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Waits without a time limit, so `signal` has to be one that ends the service. Returns the raw
// wait status, to be read with WIFEXITED() and the like, or -1 when no child is left.
int ServiceProcess::signalAndWait(int signal) {
  int status = 0;
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::string ServiceProcess::log() const { return readFile(logFile_); }

std::string requestAs(const std::string& user, int port,
                      const std::string& endpoint, const std::string& body,
                      const std::string& contentType) {
  // The CA where any user may read it.
  static const fs::path ca = [] {
    const fs::path copy =
        fs::temp_directory_path() /
        ("vorlo-test-ca-" + std::to_string(::getpid()) + ".pem");
    fs::copy_file(testPki().caCert, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0644));
    return copy;
  }();
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) return "no user " + user;
  std::vector<std::string> args = {
      "--reuid=" + std::to_string(entry->pw_uid),
      "--regid=" + std::to_string(entry->pw_gid),
      "--clear-groups",
      "curl",
      "-s",
      "-o",
      "-",
      "-w",
      " %{http_code}",
      "--cacert",
      ca.string(),
      "https://127.0.0.1:" + std::to_string(port) + "/api/v1/" + endpoint};
  // With --data-binary curl sends a POST and keeps line breaks in the body; without a body the
  // request is a GET.
  if (!body.empty()) {
    args.insert(args.end(),
                {"-H", "Content-Type: " + contentType, "--data-binary", body});
  }
  const ProgramRun result =
      runProgram("/usr/bin/setpriv", args, fs::temp_directory_path());
  // "<body> <code>" becomes "<code> <body>".
  const auto space = result.out.rfind(' ');
  // The last space is used because the body may contain spaces: `{"a": 1} 200` becomes `200 {"a":
  // 1}`. Without any answer curl writes the code 000, which then stands first with an empty body.
  if (space == std::string::npos) return result.out;
  return result.out.substr(space + 1) + " " + result.out.substr(0, space);
}

SlowConnection::SlowConnection(int port) {
  static SSL_CTX* context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    return made;
  }();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    return;
  }
  SSL* ssl = SSL_new(context);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) return;
  // No blank line ends these headers, so the service keeps waiting for the rest of the request.
  const std::string start = "GET /api/v1/info HTTP/1.1\r\nHost: localhost\r\n";
  connected_ = SSL_write(ssl, start.data(), static_cast<int>(start.size())) > 0;
}

SlowConnection::~SlowConnection() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (fd_ >= 0) ::close(fd_);
}

bool SlowConnection::trickle() {
  if (!connected_) return false;
  static const std::string line = "X-Slow: 1\r\n";
  // A write can still succeed after the peer has closed, because the kernel merely queues it, so
  // the close is looked for as well.
  return SSL_write(static_cast<SSL*>(ssl_), line.data(),
                   static_cast<int>(line.size())) > 0 &&
         !closedByService(0);
}

// Watches the raw socket, past the SSL object, for up to `seconds`; 0 checks just what has already
// arrived. The bytes it discards are lost to TLS, so the connection cannot be read through SSL
// afterwards. A connection that was not established counts as closed.
bool SlowConnection::closedByService(double seconds) {
  if (fd_ < 0 || !connected_) return true;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd polled{fd_, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(std::max<long>(left, 0))) > 0) {
      // What the service sent last (an alert) is read past; the end of the
      // stream or an error is the close.
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        return true;
      }
      // Polls again even when the time is up, so an end of stream behind pending data is still
      // found.
      continue;
    }
    if (left <= 0) return false;
  }
}

namespace {

// A TLS client connection that does not check the certificate.
struct TlsConnection {
  platform::UniqueFd fd;
  SSL* ssl = nullptr;
  explicit TlsConnection(int port) {
    static SSL_CTX* context = [] {
      SSL_CTX* made = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
      return made;
    }();
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting, the handshake and every write end within a bound, also
    // when the service's queue of new connections is full.
    const timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                         sizeof address) != 0) {
      return;
    }
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd.get());
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
    }
  }
  ~TlsConnection() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  bool write(const std::string& bytes) {
    return bytes.empty() ||
           (ssl != nullptr &&
            SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0);
  }
};

}  // namespace

std::string rawExchange(int port, const std::string& head,
                        const std::string& body) {
  TlsConnection connection(port);
  if (connection.ssl == nullptr) return "";
  // Answers may take longer than the 2 s set for the handshake. The loop below ends at the
  // service's close, at an error or after 10 s of silence, so a `head` that leaves the connection
  // open costs that wait.
  const timeval limit{10, 0};
  ::setsockopt(connection.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit,
               sizeof limit);
  connection.write(head);
  connection.write(body);
  std::string received;
  char buffer[4096];
  int got = 0;
  while ((got = SSL_read(connection.ssl, buffer, sizeof buffer)) > 0) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// Floods from a child process, since changing the user affects the whole process and could not be
// undone in the test program. Returns the header bytes that SSL_write() accepted, passed back
// through a pipe, or 0 when the child could not change its user.
std::size_t floodHeaders(int port, uid_t uid, int connections, double seconds) {
  int ends[2];
  if (::pipe(ends) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // The user goes last: once root is given up, the groups can no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(2);
    }
    const auto end =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    std::atomic<std::size_t> taken{0};
    // 9 bytes of name and separator, 8181 of value and 2 of line end make 8192 bytes a line.
    const std::string line = "X-Flood: " + std::string(8181, 'a') + "\r\n";
    std::vector<std::thread> floods;
    for (int i = 0; i < connections; ++i) {
      floods.emplace_back([&] {
        while (std::chrono::steady_clock::now() < end) {
          TlsConnection connection(port);
          if (!connection.write(
                  "GET /api/v1/info HTTP/1.1\r\nHost: localhost\r\n")) {
            continue;
          }
          while (std::chrono::steady_clock::now() < end &&
                 connection.write(line)) {
            taken += line.size();
          }
        }
      });
    }
    for (auto& flood : floods) flood.join();
    const std::size_t total = taken;
    [[maybe_unused]] auto written = ::write(ends[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ends[1]);
  // With the parent's write end closed, read() meets the end of file if the child exits without a
  // total, and this 0 stands.
  std::size_t total = 0;
  [[maybe_unused]] auto got = ::read(ends[0], &total, sizeof total);
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return total;
}

long peakMemoryKib(pid_t pid) {
  std::istringstream status(
      readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like `VmHWM:     5120 kB`; std::stol() skips the blanks after the
    // six-character label and stops at the unit, giving 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

ServiceClient::ServiceClient(int port)
    : client_(std::make_unique<httplib::SSLClient>("127.0.0.1", port)) {
  // A kept-alive connection that the server has closed must fail the next
  // request, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  client_->set_ca_cert_path(testPki().caCert.c_str());
  client_->enable_server_certificate_verification(true);
  client_->set_read_timeout(60, 0);
  client_->set_keep_alive(true);
  client_->set_tcp_nodelay(true);
}

ServiceClient::~ServiceClient() = default;

namespace {
// A request without an answer keeps the default JsonReply. A body that is not JSON leaves `body`
// discarded instead of throwing, while `text` keeps it as received.
JsonReply toReply(const httplib::Result& result) {
  JsonReply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.text = result->body;
  reply.body = nlohmann::json::parse(result->body, nullptr, false);
  return reply;
}
}  // namespace

// A kept-alive connection that the server closed while the client was idle
// fails at once; such a request is sent once more on a new connection.
JsonReply ServiceClient::get(const std::string& endpoint) {
  auto result = client_->Get("/api/v1/" + endpoint);
  if (!result) result = client_->Get("/api/v1/" + endpoint);
  return toReply(result);
}

JsonReply ServiceClient::post(const std::string& endpoint,
                              const std::string& body) {
  auto result = client_->Post("/api/v1/" + endpoint, body, "application/json");
  if (!result) {
    result = client_->Post("/api/v1/" + endpoint, body, "application/json");
  }
  return toReply(result);
}

// Empty arguments are left out of the request: act("start", "app", "", "") posts {"entity":"app"},
// and with nothing but an action the body is `{}`.
JsonReply ServiceClient::act(const std::string& action,
                             const std::string& entity,
                             const std::string& version,
                             const std::string& config) {
  nlohmann::json body = nlohmann::json::object();
  if (!entity.empty()) body["entity"] = entity;
  if (!version.empty()) body["version"] = version;
  if (!config.empty()) body["config"] = config;
  return post(action, body.dump());
}

}  // namespace vorlo::test
