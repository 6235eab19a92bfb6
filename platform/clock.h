#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace brantel {

// The wall clock: what Event times and file modification times are read on.
using TimePoint = std::chrono::system_clock::time_point;
// The monotonic clock: what every wait, delay and spacing is measured on, so
// that setting the system time neither stretches nor skips them.
using SteadyPoint = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// Time and waiting. Tests substitute a clock that they move by hand, so that
// settling, back-off, cooldowns and day changes need no sleeping, and that can
// move the wall clock alone, as a user setting the system time does.
class Clock {
 public:
  virtual ~Clock() = default;

  // The process-wide real clock.
  static Clock* Real();

  // The wall clock.
  virtual TimePoint now() = 0;
  // The monotonic clock.
  virtual SteadyPoint steadyNow() = 0;
  // Blocks until steadyNow() has reached deadline or stop is requested.
  // Returns false when it ended because of stop; a stop wakes the waiter at
  // once.
  virtual bool waitUntil(SteadyPoint deadline, std::stop_token stop) = 0;
};

inline int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// Nanoseconds of the monotonic clock since its (unspecified) start; for
// atomics that hold a moment.
inline int64_t steadyNanos(SteadyPoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace brantel
