#include "service/connection_threads.h"

#include <chrono>
#include <thread>

namespace brantel {

void ConnectionThreads::enqueue(std::function<void()> fn) {
  MutexLock lock(&mu_);
  jobs_.push_back(std::move(fn));
  if (jobs_.size() > idle_ && live_ < ceiling_) {
    live_++;
    std::thread([this] { work(); }).detach();
  } else {
    wake_.notifyOne();
  }
}

void ConnectionThreads::shutdown() {
  MutexLock lock(&mu_);
  shutdown_ = true;
  wake_.notifyAll();
  while (live_ != 0) ended_.wait(&mu_);
}

void ConnectionThreads::work() {
  mu_.lock();
  for (;;) {
    idle_++;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool woken = true;
    while (jobs_.empty() && !shutdown_ && woken) woken = wake_.waitUntil(&mu_, deadline);
    woken = woken || !jobs_.empty() || shutdown_;
    idle_--;
    if (!jobs_.empty()) {
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      mu_.unlock();
      fn();
      mu_.lock();
      continue;
    }
    if (shutdown_ || (!woken && live_ > keep_)) break;
  }
  live_--;
  // Notified under the lock: shutdown() returns, and the object may go, only
  // after this thread has let go of mu_ and touches nothing of it any more.
  ended_.notifyAll();
  mu_.unlock();
}

}  // namespace brantel
