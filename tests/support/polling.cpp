/*
 * Tests the condition before the clock, so even a zero deadline gets one try, and sleeps 10 ms
 * between tries.
 */
#include "support/polling.h"

#include <thread>

namespace nimbrel::support {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nimbrel::support
