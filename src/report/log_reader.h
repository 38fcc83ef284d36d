// Reads run logs into a Fleet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "report/fleet.h"

namespace vorlo::report {

// Reads run logs into a Fleet. Thread-safe: several LogStreams may be fed on
// different threads at once; each LogStream is used by one thread.
class FleetReader {
 public:
  FleetReader();
  ~FleetReader();
  FleetReader(const FleetReader&) = delete;
  FleetReader& operator=(const FleetReader&) = delete;
  // One log being read. Bytes arrive in pieces of any size; end() after the
  // last.
  class LogStream {
   public:
    virtual ~LogStream() = default;
    virtual void feed(std::string_view bytes) = 0;
    virtual void end() = 0;
  };
  // A stream for one log file; `source` names it in the report (its
  // location).
  std::unique_ptr<LogStream> openLog(std::string source);
  // Notes a location that could not be read, with the reason.
  void addUnreadable(std::string what);
  // The fleet, every till's status decided at `nowSeconds` (Unix time) with
  // the stale limit.
  Fleet finish(std::int64_t nowSeconds, std::chrono::seconds staleAfter);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string_view statusName(TillStatus);
std::string_view outcomeName(Outcome);

}  // namespace vorlo::report
