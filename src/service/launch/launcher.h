// The launcher of the installer service: the small program that systemd
// starts and that updates never replace. It runs the service program as its
// child with the real start arguments plus "--notify-fd N", a pipe on which
// the service reports "ready" once it listens and "update <version>" before
// it ends to have a staged build of itself applied. The launcher applies
// such a build (see self_update.h) and decides on its own whether the new
// program came up: one that ends or stays silent before "ready", or ends
// within the settling time after it, is rolled back, whatever it does.
// SIGTERM and SIGINT are passed on to the child; the launcher then ends
// with the child's status. The child is killed by the kernel when the
// launcher ends in any way, so that the program never outlives it and a
// restarted launcher never finds a service of its root still running.
//
// On Windows (launcher_win32.cpp) the design is the same: the service
// control manager starts the launcher, the pipe and a stop event are
// handles passed to the child, the child runs in a job that ends with the
// launcher, and a staged build is swapped in once the service and its job
// have ended (a running program's file cannot be replaced there).
//
// A packaged installation keeps the program the launcher runs and swaps
// apart from the one the package installs (`packaged`): at each start the
// launcher copies the packaged program in when it is the newer of the two,
// so that updates of the service and of the package never take each other
// back and the package's files stay as the package installed them.
//
// One launcher runs a program: before it changes anything it locks
// launcher.lock in the program's directory, waiting a bounded time for a
// launcher that holds it, and ends with kLockBusyStatus when it stays held.
// A service that ends with that status before "ready" found its root served
// by another service: the launcher ends with it, and when it was a newly
// swapped-in program, the swap is rolled back but not recorded as failed
// (the build was not tried).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorlo::service {

struct LauncherSettings {
  std::filesystem::path program;
  // The program a package installs, when `program` is the launcher's own
  // copy of it: the newer of the two runs (copied in at start), and
  // the package's file is never written. Empty: `program` itself is what
  // was installed.
  std::filesystem::path packaged;
  // The service's arguments after the program (without --notify-fd).
  std::vector<std::string> arguments;
  // Where the service stages builds of itself: <staged>/<version>/.
  std::filesystem::path staged;
  // PEM Ed25519 public key that builds must be signed with; empty: none.
  std::string signingKey;
  // The user the service runs as; empty: the launcher's own.
  std::string user;
  // How long a newly swapped-in program has to report "ready".
  std::chrono::milliseconds readyTimeout{60000};
  // How long a newly swapped-in program must keep running after "ready"
  // before it is kept. In that time the service starts again the
  // integrations meant to run (each start and the first restarts of one
  // that fails take a few seconds) and answers the updater that asked for
  // the update, which comes back within seconds to see the new version:
  // the faults a new build brings show there. Long enough for that, short
  // enough that a stop of the till seldom lands in it (a swap cut short
  // from outside is rolled back and applied again when asked again).
  std::chrono::milliseconds settleTime{30000};
  // How long to wait for another launcher of the program to end: one that
  // is stopping waits for its service to stop its integrations, and systemd
  // kills what is left after the unit's stop timeout (30 s).
  std::chrono::milliseconds lockWait{30000};
  // Files the service cannot start without (its certificate and key, put
  // there by an administrator after the install): the launcher waits for
  // each to exist before it starts the service, saying so once, and counts
  // as started meanwhile, so that it can be stopped.
  std::vector<std::filesystem::path> waitFor;
  // How often the files waited for are looked for.
  std::chrono::milliseconds waitPoll{1000};
  std::function<void(const std::string&)> log = [](const std::string&) {};
  // Called once, when the service first reports that it listens or the
  // launcher starts waiting for the files it needs: the start of the
  // launcher is over.
  std::function<void()> serving = [] {};
};

// Runs the service until it ends other than for an update; returns the exit
// status to end with (the child's, or 128 + its signal).
int runLauncher(const LauncherSettings& settings);

// Asks a running launcher to stop as a stop signal does: the service is
// told to stop and the launcher ends with it. Safe to call from any thread
// and from a signal handler.
void stopLauncher();

}  // namespace vorlo::service
