// Helpers of the installer service's tests: a build store made on the fly,
// the built installer-service program run as a separate process, and an
// HTTPS client that trusts the tests' CA.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signing_key.h"

namespace httplib {
class SSLClient;
}

namespace vorlo::test {

// A script that appends "<tag> tick" to its output every `periodSeconds`
// seconds until it is ended.
std::string tickingScript(const std::string& tag, double periodSeconds = 0.2);

// Writes a build <store>/<name>/<version>/ with `files` (the first one is the
// binary) and a manifest with their correct checksums, plus `config` as the
// default configuration when given, and the fields of `more` (limits,
// devices).
void addBuild(const std::filesystem::path& store, const std::string& name,
              const std::string& version,
              const std::vector<std::pair<std::string, std::string>>& files,
              const std::optional<nlohmann::json>& config = std::nullopt,
              const nlohmann::json& more = nlohmann::json::object());

// The key pair that build/installer-service-signed requires signatures of.
const SigningKey& testSigningKey();

// True while the process `pid` exists and is not a zombie.
bool processAlive(pid_t pid);

// The process ids whose current directory lies in or below `directory`.
std::vector<pid_t> processesIn(const std::filesystem::path& directory);

// One run of build/installer-service, started by the constructor and ended
// (SIGTERM, then SIGKILL) by the destructor when still running.
class ServiceProcess {
 public:
  // Runs `program` (build/installer-service when empty); with `launcher`
  // (the launcher's options) through build/installer-service-launcher.
  ServiceProcess(const std::filesystem::path& root,
                 const std::filesystem::path& store,
                 std::vector<std::string> extraArgs = {}, int port = 0,
                 const std::filesystem::path& program = {},
                 std::optional<std::vector<std::string>> launcher = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // Sends `signal` and waits for the process to end; returns its wait
  // status.
  int signalAndWait(int signal);
  // What the service wrote to standard error so far.
  std::string log() const;
  // Forgets that the service was ready; waitReady() then waits for it to
  // report again (a restart by its launcher) and returns its new port.
  void forgetReady();
  int waitReady();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path logFile_;
  std::filesystem::path readyFile_;
};

// A start of the service that ended on its own.
struct EndedStart {
  int exitStatus = -1;  // -1: it did not exit by itself in time (killed)
  bool inTime = false;  // it ended (exited or by a signal) within the wait
  bool becameReady = false;
  std::string log;  // what it wrote to standard error
};

// Starts the service as ServiceProcess does, but with its standard error in
// `logFile` and its ready file beside it (another run may serve `root`),
// and waits up to `seconds` for it to end; killed when it does not.
EndedStart startToEnd(const std::filesystem::path& root,
                      const std::filesystem::path& store,
                      const std::filesystem::path& logFile,
                      const std::vector<std::string>& extraArgs = {},
                      const std::filesystem::path& program = {},
                      std::optional<std::vector<std::string>> launcher = {},
                      double seconds = 20);

// Starts the service as startToEnd does and, after `stopAfter` when given,
// sends it SIGTERM as a stopping system does; then waits as startToEnd.
EndedStart stopAfterStart(const std::filesystem::path& root,
                          const std::filesystem::path& store,
                          const std::filesystem::path& logFile,
                          std::optional<std::chrono::microseconds> stopAfter,
                          const std::vector<std::string>& extraArgs = {},
                          const std::filesystem::path& program = {},
                          std::optional<std::vector<std::string>> launcher = {},
                          double seconds = 20);

// A request to the service on 127.0.0.1:`port` made with curl as the user
// `user` (through setpriv): "<status code> <body>". `contentType` is sent
// for a POST (when `body` is not empty).
std::string requestAs(const std::string& user, int port,
                      const std::string& endpoint, const std::string& body = "",
                      const std::string& contentType = "application/json");

// A TLS connection to the service that sends the start of a request and then
// one header line at a time, as slowly as the caller calls trickle().
class SlowConnection {
 public:
  explicit SlowConnection(int port);
  ~SlowConnection();
  SlowConnection(const SlowConnection&) = delete;
  SlowConnection& operator=(const SlowConnection&) = delete;
  // True when the connection and its TLS handshake succeeded.
  bool connected() const { return connected_; }
  // Sends one more header line; false once the service has closed the
  // connection.
  bool trickle();
  // True when the service has closed the connection (waits up to
  // `seconds` for that).
  bool closedByService(double seconds);

 private:
  int fd_ = -1;
  void* ssl_ = nullptr;
  bool connected_ = false;
};

// Sends `head` and then `body` as two TLS writes on one new connection to
// the service on 127.0.0.1:`port` and returns all the service sent back
// until it closed the connection (or 10 s passed).
std::string rawExchange(int port, const std::string& head,
                        const std::string& body = "");

// Floods the service on 127.0.0.1:`port` for `seconds` from `connections`
// connections at once, each sending the start of a request and then header
// lines of 8 KiB for as long as the service takes them (a connection the
// service closes is made again). Runs in a child process as the user `uid`.
// Returns the header bytes the service took.
std::size_t floodHeaders(int port, uid_t uid, int connections, double seconds);

// The peak resident memory of the process `pid` in KiB (VmHWM).
long peakMemoryKib(pid_t pid);

// A reply as the tests look at it.
struct JsonReply {
  int status = 0;  // 0 when the exchange failed
  nlohmann::json body;
  std::string text;
};

// HTTPS client of one service on 127.0.0.1:`port`, verifying its
// certificate with the tests' CA.
class ServiceClient {
 public:
  explicit ServiceClient(int port);
  ~ServiceClient();
  JsonReply get(const std::string& endpoint);
  JsonReply post(const std::string& endpoint, const std::string& body);
  // POST of {"entity": .., "version": .., "config": ..}, empty ones left out.
  JsonReply act(const std::string& action, const std::string& entity,
                const std::string& version = "",
                const std::string& config = "");

 private:
  std::unique_ptr<httplib::SSLClient> client_;
};

// Waits up to `seconds` for `condition`, asking every 2 ms (the crash tests
// catch short moments of an action); true when it came.
template <typename Condition>
bool within(double seconds, Condition condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace vorlo::test
