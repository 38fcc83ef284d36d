// The updater's entry: options, version banner and one update run.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "app/options.h"
#include "common/clock.h"
#include "installer/client.h"
#include "runlog/logger.h"

namespace vorlo {

// What a run uses from outside; tests substitute the client and the clock.
struct RunEnvironment {
  // Makes the installer client of the run.
  std::function<std::unique_ptr<instClient>(logger&, Clock&)> makeClient =
      newClient;
  // The time of the run log's entries and the pauses of the installer client.
  std::reference_wrapper<Clock> clock = systemClock();
};

// One update run with `options`: the run log, the installer query and one of
// the endings (example file, installer update, update pass, or a message).
// Every way out writes "Update process completed!" and closes the run log.
void runUpdate(const Options& options, const RunEnvironment& environment);

// The whole program: reads the options from `args` (the program's path
// first), prints the banner for -v or makes one update run. Returns the exit
// status.
int updaterMain(std::span<const std::string> args, std::ostream& out,
                std::ostream& err,
                const RunEnvironment& environment = RunEnvironment{});

}  // namespace vorlo
