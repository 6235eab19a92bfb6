#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace brantel {

using TimePoint = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// Wall-clock time and waiting. Tests substitute a clock that they move by hand,
// so that settling, back-off, cooldowns and day changes need no sleeping.
class Clock {
 public:
  virtual ~Clock() = default;

  // The process-wide real clock.
  static Clock* Real();

  virtual TimePoint now() = 0;
  // Blocks until now() has reached deadline or stop is requested. Returns
  // false when it ended because of stop; a stop wakes the waiter at once.
  virtual bool waitUntil(TimePoint deadline, std::stop_token stop) = 0;
};

inline int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace brantel
