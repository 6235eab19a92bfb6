#pragma once

#include <chrono>

#include "platform/mutex.h"

namespace brantel {

// A signal that is raised at most once and never lowered. Any thread may
// raise it, any number of times, also concurrently; every raise after the
// first does nothing.
class OnceSignal {
 public:
  void raise() EXCLUDES(mu_);
  void wait() const EXCLUDES(mu_);
  // Waits at most limit; returns whether the signal was raised.
  bool waitFor(std::chrono::milliseconds limit) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

}  // namespace brantel
