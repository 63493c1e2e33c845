/*
 * Jobs pass through one queue guarded by mu_; stop lets the threads empty it before joining them.
 */
#include "base/work_pool.h"

#include <utility>

namespace nimbrel::base {

void workPool::run(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // A notified thread counts as idle until it wakes, so idle_ is compared with the whole queue:
    // one idle thread and two queued jobs start another.
    start = idle_ < jobs_.size();
  }
  if (start) threads_.emplace_back([this] { serve(); });
  changed_.notify_one();
}

void workPool::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void workPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

}  // namespace nimbrel::base
