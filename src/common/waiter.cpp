/*
 * Implements the real pause with sleep_for, which may overrun `duration`.
 */
#include "common/waiter.h"

#include <thread>

namespace vorlo {

void SleepingWaiter::wait(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace vorlo
