// A real Samba server for the tests of files on SMB shares.
//
// SambaServer runs smbd as a child process on 127.0.0.1, port 445, with a
// configuration, a user database, state directories and shares of its own,
// all in a temporary directory. It is slow to start (about a second), so one
// server serves a whole test program: register SambaEnvironment with
// ::testing::AddGlobalTestEnvironment and reach the server through
// SambaEnvironment::server(). Tests that use it bind port 445 and are
// registered with LABELS samba and LOCKS port445. Needs root.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace vorlo::test {

class SambaServer {
 public:
  // The share names the server offers, each a directory of its own.
  static constexpr const char* kShare = "share";
  static constexpr const char* kOtherShare = "other";
  // A share that its users may only read, as a fleet's update lists are.
  static constexpr const char* kReadOnlyShare = "lists";
  // The account of the shares (a Unix user of that name is created when it
  // does not exist).
  static constexpr const char* kUser = "vorlotest";
  static constexpr const char* kPassword = "Vorlo-Test-pw1";

  SambaServer() = default;
  // Stops the server when it runs and removes its directory.
  ~SambaServer();
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  // Writes the configuration, adds the user and starts smbd; returns when
  // port 445 accepts connections. Returns an empty text on success, else
  // what went wrong (with smbd's output when it ended early).
  std::string start();
  // Stops smbd and every process it started: SIGTERM, then SIGKILL after a
  // grace period; reaps it. Does nothing when it does not run.
  void stop();

  // The directory behind share `name` (kShare, kOtherShare or
  // kReadOnlyShare).
  std::filesystem::path shareDir(const std::string& name) const;
  // The server's smb.conf.
  std::filesystem::path configFile() const;

  // The server's status as smbstatus --json reports it (sessions, tree
  // connections, open files), or an empty text.
  std::string statusJson() const;
  // The number of SMB sessions the server holds now (smbstatus --json), or
  // -1 when it cannot be had.
  int sessionCount() const;
  // Waits up to `limit` for the server to hold no session (the server drops
  // a session shortly after the client closes its connection); returns the
  // count at the end.
  int waitForNoSessions(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The one Samba server of a test program, started before the first test
// and stopped after the last.
class SambaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // The running server; only between SetUp and TearDown.
  static SambaServer& server();
};

}  // namespace vorlo::test
