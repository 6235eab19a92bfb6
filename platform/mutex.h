#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace brantel {

// A mutex whose use clang checks against the GUARDED_BY and REQUIRES
// annotations of the fields and functions it protects. Condition variables
// wait on it through std::condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the scope it lives in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() RELEASE() { mu_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace brantel

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace brantel {

// A condition variable for Mutex. Waits are written as loops around the
// condition in the caller, where the lock annotations can see the fields it
// reads:
//   while (!ready_) cv_.wait(&mu_);
class CondVar {
 public:
  // Releases mu while waiting and holds it again on return (which may be
  // spurious).
  void wait(Mutex* mu) REQUIRES(mu) { cv_.wait(*mu); }
  // As wait; also returns at deadline. Returns false when the deadline passed.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    return cv_.wait_until(*mu, deadline) == std::cv_status::no_timeout;
  }
  // As waitUntil; also returns at once when stop is requested (from any
  // thread, without the caller having to notify). Returns after one wake-up,
  // so callers check their condition again.
  template <typename Clock, typename Duration>
  void waitUntil(Mutex* mu, std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline)
      REQUIRES(mu) {
    // The stop is told under mu: it cannot come between the check below and
    // the wait, since the callback takes mu only once the wait has released
    // it. (libstdc++'s own stop-aware wait notifies without the caller's
    // lock, so a stop requested in that gap waited for the deadline.) The
    // constructor runs the callback on this thread when the stop came
    // already; the check after it sees that stop.
    // The callback goes with mu released: one that is running waits for mu,
    // and its end is waited for when it goes.
    const std::thread::id waiter = std::this_thread::get_id();
    auto tell = [this, mu, waiter] {
      if (std::this_thread::get_id() == waiter) return;
      MutexLock lock(mu);
      cv_.notify_all();
    };
    std::optional<std::stop_callback<decltype(tell)>> wake;
    wake.emplace(stop, tell);
    if (!stop.stop_requested()) cv_.wait_until(*mu, deadline);
    mu->unlock();
    wake.reset();
    mu->lock();
  }

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace brantel
