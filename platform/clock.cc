#include "platform/clock.h"

#include <condition_variable>
#include <mutex>

namespace brantel {
namespace {

class RealClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }

  bool waitUntil(TimePoint deadline, std::stop_token stop) override {
    // Waits on the steady clock, so that a change of the system time neither
    // stretches nor skips a wait.
    auto remaining = deadline - std::chrono::system_clock::now();
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock* Clock::Real() {
  static RealClock clock;
  return &clock;
}

}  // namespace brantel
