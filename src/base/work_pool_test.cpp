#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace nimbrel::base {
namespace {

using namespace std::chrono_literals;

// A job that waits for a later one must not hold that one up: each waits on a thread of its own.
TEST(WorkPool, AJobWaitingForAnotherDoesNotHoldItUp) {
  workPool pool;
  for (int round = 0; round < 2; ++round) {  // the second round meets idle threads
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    std::optional<bool> sawRelease;
    pool.run([&] {
      std::unique_lock lock(mu);
      sawRelease = changed.wait_for(lock, 10s, [&] { return released; });
      changed.notify_all();
    });
    pool.run([&] {
      std::lock_guard lock(mu);
      released = true;
      changed.notify_all();
    });
    std::unique_lock lock(mu);
    changed.wait_for(lock, 20s, [&] { return sawRelease.has_value(); });
    EXPECT_EQ(sawRelease, true) << "round " << round;
  }
  pool.stop();
}

TEST(WorkPool, StopRunsEveryJobQueuedAndThePoolServesAgain) {
  std::atomic<int> done = 0;
  workPool pool;
  for (int i = 0; i < 200; ++i) pool.run([&] { ++done; });
  pool.stop();
  EXPECT_EQ(done, 200);
  pool.run([&] { ++done; });
  pool.stop();
  EXPECT_EQ(done, 201);
}

}  // namespace
}  // namespace nimbrel::base
