// The run log: the updater's report of what a run did.
//
// Each entry is one line, written in a single write to every output: first
// standard output, then the log file when there is one (local or on a share,
// opened through newUniFiler). A headline entry is "<time stamp> <text>", a
// detail entry "<time stamp> \t<text>"; the time stamp is RFC 3339 local time
// with whole seconds. Forms are constants of the program (see Form); outside
// texts go in as arguments, so a percent sign in them stays as it is.
//
// One run log exists per run: the run sequence makes it with initLogger right
// after the options are read and closes it last. Everything else receives it
// by reference. It is used from one thread and keeps no buffer.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/format.h"
#include "files/redact.h"
#include "files/unifile.h"

namespace vorlo {

// One output of the run log.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Writes one whole entry. The run log goes on after a failure; a failure
  // of an output other than the first is reported on the first (the console).
  virtual Status write(std::string_view entry) = 0;
  virtual void close() = 0;
  // The name shown when a write fails: the log file's name, or empty.
  virtual std::string name() const { return {}; }
};

class logger {
 public:
  // A run log with no outputs; `clock` gives the time of each entry and must
  // outlive the log.
  explicit logger(Clock& clock = systemClock());
  ~logger();
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // Appends an output; entries go to the outputs in the order added.
  void addLogger(std::unique_ptr<LogOutput> output);

  // Hides the passwords of `address` (and, for a share path,
  // `loginPassword`) in every entry written from now on.
  void hideAddress(std::string_view address,
                   std::string_view loginPassword = {});

  // Writes a headline (`beginLine` true) or detail entry: `form` with its
  // verbs filled from `args`.
  void log(bool beginLine, Form form,
           std::initializer_list<std::string_view> args = {});

  // Closes every output, standard output included. Nothing is written after.
  void close();

 private:
  Clock& clock_;
  Redactor redactor_;
  std::vector<std::unique_ptr<LogOutput>> outs_;
  bool closed_ = false;
};

// An output that writes to standard output; close() closes standard output.
std::unique_ptr<LogOutput> standardOutput();
// An output that writes to an opened file and closes it with the run log;
// `name` is the file's name as shown in error entries.
std::unique_ptr<LogOutput> fileOutput(std::unique_ptr<uniFile> file,
                                      std::string name = {});

// A run log whose only output is standard output.
std::unique_ptr<logger> newLogger(Clock& clock = systemClock());

// Makes the run log of a run: standard output, plus the log file when one is
// wanted (`logFileName` given, or `logToFile` true for the default name
// "vorlo_updater_<unix seconds>.log"). Only `userName` and `password` of `p`
// are read. The passwords of `logFileName` are hidden in every entry. A log
// file that cannot be opened is reported as a detail entry on the console;
// the run log then stays with the console alone. An HTTP address cannot hold
// a log file and is reported the same way. An entry that does not reach the
// log file is followed on the console by the detail entry "writing log file,
// error: %s (%s)".
std::unique_ptr<logger> initLogger(const uniFilerInput& p,
                                   const std::string& logFileName,
                                   bool logToFile,
                                   Clock& clock = systemClock());

}  // namespace vorlo
