#include "platform/clock.h"

#include "platform/mutex.h"

namespace brantel {
namespace {

class RealClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  SteadyPoint steadyNow() override { return std::chrono::steady_clock::now(); }

  bool waitUntil(SteadyPoint deadline, std::stop_token stop) override {
    Mutex mu;
    CondVar cv;
    MutexLock lock(&mu);
    // Nobody notifies cv: only the deadline or a stop ends the wait.
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      cv.waitUntil(&mu, stop, deadline);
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
