// The time and the pauses of the program behind one interface, so that code
// which stamps entries, keeps deadlines or must wait (the installer needs a
// pause after each action) can be tested without sleeping or reading the
// real time.
#pragma once

#include <chrono>

namespace vorlo {

class Clock {
 public:
  virtual ~Clock() = default;
  // The time of day (the stamps of the run log).
  virtual std::chrono::system_clock::time_point now() = 0;
  // A time that never goes back, for deadlines and silences.
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  // Returns after `duration` has passed (or, in tests, has been recorded).
  virtual void wait(std::chrono::milliseconds duration) = 0;
};

// The real clock: the system's time, and pauses that sleep the calling
// thread. One for the whole program.
Clock& systemClock();

}  // namespace vorlo
