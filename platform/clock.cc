#include "platform/clock.h"

#include "platform/mutex.h"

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
    Mutex mu;
    CondVar cv;
    MutexLock lock(&mu);
    // Nobody notifies cv: only the deadline or a stop ends the wait.
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      cv.waitUntil(&mu, stop, until);
    }
    return !stop.stop_requested();
  }
};

}  // namespace

Clock* Clock::Real() {
  static RealClock clock;
  return &clock;
}

}  // namespace brantel
