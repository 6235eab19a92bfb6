#include "service/connection_threads.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace brantel {

bool ConnectionThreads::startDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // the system's thread limit, or no memory for a stack
  }
}

bool ConnectionThreads::run(std::function<void()> fn) {
  MutexLock lock(&mu_);
  if (shutdown_) return false;
  // Idle threads that are not yet woken for an earlier job.
  if (jobs_.size() < idle_) {
    jobs_.push_back(std::move(fn));
    wake_.notifyOne();
    return true;
  }
  live_++;
  if (start_([this, fn = std::move(fn)]() mutable { work(std::move(fn)); })) return true;
  live_--;
  return false;
}

bool ConnectionThreads::runNext(std::function<void()> fn) {
  MutexLock lock(&mu_);
  if (shutdown_ || live_ == 0) return false;
  jobs_.push_back(std::move(fn));
  wake_.notifyOne();
  return true;
}

void ConnectionThreads::shutdown() {
  MutexLock lock(&mu_);
  shutdown_ = true;
  wake_.notifyAll();
  while (live_ != 0) ended_.wait(&mu_);
}

void ConnectionThreads::work(std::function<void()> fn) {
  mu_.lock();
  for (;;) {
    if (fn) {
      mu_.unlock();
      fn();
      fn = nullptr;
      mu_.lock();
    }
    idle_++;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool woken = true;
    while (jobs_.empty() && !shutdown_ && woken) woken = wake_.waitUntil(&mu_, deadline);
    idle_--;
    if (!jobs_.empty()) {
      fn = std::move(jobs_.front());
      jobs_.pop_front();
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
