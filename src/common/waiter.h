// Pauses behind an interface, so that code which must wait (the installer
// needs a pause after each action) can be tested without sleeping.
#pragma once

#include <chrono>

namespace vorlo {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Returns after `duration` has passed (or, in tests, has been recorded).
  virtual void wait(std::chrono::milliseconds duration) = 0;
};

// Sleeps the calling thread.
class SleepingWaiter final : public Waiter {
 public:
  void wait(std::chrono::milliseconds duration) override;
};

}  // namespace vorlo
