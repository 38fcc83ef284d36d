/*
 * Backs the Clock interface with the standard library's clocks and a sleep, through one object
 * that systemClock() hands out by reference.
 */
#include "common/clock.h"

#include <thread>

namespace vorlo {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::now();
  }
  void wait(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& systemClock() {
  // Built on the first call, once even if several threads call together.
  static SystemClock clock;
  return clock;
}

}  // namespace vorlo
