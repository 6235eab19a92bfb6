#include "service/connection_threads.h"

#include <chrono>
#include <thread>

namespace brantel {

void ConnectionThreads::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(fn));
  if (jobs_.size() > idle_ && live_ < ceiling_) {
    live_++;
    std::thread([this] { work(); }).detach();
  } else {
    wake_.notify_one();
  }
}

void ConnectionThreads::shutdown() {
  std::unique_lock lock(mu_);
  shutdown_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return live_ == 0; });
}

void ConnectionThreads::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    bool woken = wake_.wait_for(lock, std::chrono::seconds(30),
                                [&] { return !jobs_.empty() || shutdown_; });
    idle_--;
    if (!jobs_.empty()) {
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    if (shutdown_ || (!woken && live_ > keep_)) break;
  }
  live_--;
  // Notified under the lock: shutdown() returns, and the object may go, only
  // after this thread has let go of mu_ and touches nothing of it any more.
  ended_.notify_all();
}

}  // namespace brantel
