#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <stop_token>

#include "platform/mutex.h"

namespace brantel {

// A first-in first-out queue of bounded size. Adding never waits: a full
// queue refuses the item. Thread-safe.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds item unless the queue is full; returns whether it was added.
  bool tryPush(T item) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notifyOne();
    return true;
  }

  // Takes the oldest item without waiting.
  std::optional<T> tryPop() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return takeFront();
  }

  // Waits for an item until stop is requested or the timeout passes.
  template <typename Rep, typename Period>
  std::optional<T> popFor(std::stop_token stop, std::chrono::duration<Rep, Period> timeout)
      EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&mu_);
    while (items_.empty() && !stop.stop_requested() &&
           std::chrono::steady_clock::now() < deadline) {
      cv_.waitUntil(&mu_, stop, deadline);
    }
    return takeFront();
  }

  size_t size() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return items_.size();
  }

 private:
  std::optional<T> takeFront() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace brantel
