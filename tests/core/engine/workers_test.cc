#include "core/engine/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/support/test_support.h"

namespace brantel {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// A call into a share that does not answer: it returns when opened, whatever
// stop tokens say.
class Share {
 public:
  void hang() {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Moves the clock in cancel periods until the future is ready, at most max.
template <typename T>
void advanceUntilReady(FakeClock& clock, std::future<T>& f, std::chrono::milliseconds max) {
  for (auto moved = 0ms; moved < max; moved += Workers::kCancelPeriod) {
    if (f.wait_for(0s) == std::future_status::ready) return;
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Workers::kCancelPeriod);
  }
}

TEST(WorkersTest, AHeldWorkerIsWaitedForOnlyUpToTheLimitAndItsSuccessorStartsWhenItEnds) {
  FakeClock clock;
  Workers workers(&clock, [] { return [] {}; });  // nothing to cancel
  Share share;
  std::atomic<int> active{0}, most{0}, successors{0};
  const auto enter = [&] { most = std::max(most.load(), ++active); };

  workers.start("a", [&](std::stop_token) {
    enter();
    share.hang();
    active--;
  });
  ASSERT_TRUE(share.waitEntered(1));

  auto stopped = std::async(std::launch::async, [&] { return workers.stop("a", 2s); });
  advanceUntilReady(clock, stopped, 2s);
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(workers.count(), 0);

  // Started again while the old thread is still held: it waits for it.
  std::promise<void> began;
  workers.start("a", [&](std::stop_token stop) {
    enter();
    successors++;
    began.set_value();
    clock.waitUntil(SteadyPoint::max(), stop);
    active--;
  });
  EXPECT_EQ(workers.count(), 1);
  EXPECT_EQ(successors.load(), 0);

  share.open();
  ASSERT_EQ(began.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(most.load(), 1) << "two workers of one Job ran at once";
  EXPECT_TRUE(workers.stop("a", 2s));
  EXPECT_EQ(successors.load(), 1);
  EXPECT_EQ(workers.count(), 0);
}

TEST(WorkersTest, AWaitCancelsTheBlockingCallOfAHeldWorker) {
  // Where the system can cancel a blocking call (Windows), the wait does so
  // after a cancel period: the call fails and the worker ends long before
  // the limit.
  FakeClock clock;
  Share share;
  std::atomic<int> cancels{0};
  Workers workers(&clock, [&] {
    return [&] {
      cancels++;
      share.open();
    };
  });
  workers.start("a", [&](std::stop_token) { share.hang(); });
  ASSERT_TRUE(share.waitEntered(1));
  auto stopped = std::async(std::launch::async, [&] { return workers.stop("a", 1h); });
  advanceUntilReady(clock, stopped, Workers::kCancelPeriod);
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_GE(cancels.load(), 1);
}

TEST(WorkersTest, StopAllAsksEveryWorkerBeforeWaitingForAny) {
  // Each worker ends only once every worker has been asked to stop: asked
  // one after another, the first would be waited for until the limit.
  FakeClock clock;
  Workers workers(&clock, [] { return [] {}; });
  std::atomic<int> asked{0};
  std::atomic<bool> giveUp{false};
  for (const char* id : {"a", "b", "c"}) {
    workers.start(id, [&](std::stop_token stop) {
      clock.waitUntil(SteadyPoint::max(), stop);
      asked++;
      while (asked.load() < 3 && !giveUp.load()) std::this_thread::yield();
    });
  }
  auto stopped = std::async(std::launch::async, [&] { return workers.stopAll(1h); });
  const bool ready = stopped.wait_for(20s) == std::future_status::ready;
  giveUp = true;
  // Let a sequential stop (the fault) reach its end.
  if (!ready) clock.advance(2h);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(stopped.get());
}

}  // namespace
}  // namespace brantel
