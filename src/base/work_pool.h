// Threads that stay for the next job: starting one costs more than many a job (a request to a
// local server) takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel::base {

class workPool {
 public:
  workPool() = default;
  workPool(const workPool&) = delete;
  workPool& operator=(const workPool&) = delete;
  ~workPool() { stop(); }

  // Runs the job on an idle thread, or on a new one when none is idle.
  void run(std::function<void()> job);
  // Waits until every job queued has run, then ends the threads; the pool may be used again.
  void stop();

 private:
  void serve();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // the owner's thread only
};

}  // namespace nimbrel::base
