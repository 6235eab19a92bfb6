/*
 * Raise sets the flag under the mutex and wakes all waiters after unlocking; both waits loop on
 * the flag.
 */
#include "app/once_signal.h"

namespace brantel {

void OnceSignal::raise() {
  {
    MutexLock lock(&mu_);
    raised_ = true;
  }
  cv_.notifyAll();
}

void OnceSignal::wait() const {
  MutexLock lock(&mu_);
  while (!raised_) cv_.wait(&mu_);
}

bool OnceSignal::waitFor(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(&mu_);
  // A timed-out wait ends the loop, and the flag is still read.
  while (!raised_ && cv_.waitUntil(&mu_, deadline)) {
  }
  return raised_;
}

}  // namespace brantel
