// The tray's entry points from other threads (the post box) and the open
// throttle, without a running window loop.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_support.h"
#include "tests/tray/fake_shell.h"
#include "tray/post_box.h"
#include "tray/window.h"

namespace brantel {
namespace {

using testing::FakeShell;

class TrayEntryTest : public ::testing::Test {
 protected:
  FakeShell shell;
  TrayPostBox box;
};

TEST_F(TrayEntryTest, WithoutWindowNothingIsPostedOrQueued) {
  box.refresh();
  box.stop();
  EXPECT_FALSE(box.notify({SignalKind::kError, "Reports", 1, true}));
  EXPECT_TRUE(shell.posts().empty());
  EXPECT_EQ(box.queued(), 0u);
}

TEST_F(TrayEntryTest, EntryPointsPostTheirMessages) {
  shell.openStalledWindow();
  box.open(shell, FakeShell::kWindow);
  box.refresh();
  EXPECT_TRUE(box.notify({SignalKind::kTest, "", 0, true}));
  box.stop();
  auto posts = shell.posts();
  ASSERT_EQ(posts.size(), 3u);
  uint32_t want[] = {32770, 32771, 16};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(posts[i].window, FakeShell::kWindow);
    EXPECT_EQ(posts[i].msg, want[i]);
    EXPECT_EQ(posts[i].w, 0u);
    EXPECT_EQ(posts[i].l, 0);
  }
}

TEST_F(TrayEntryTest, QueueOfAStalledWindowTakes256Notifications) {
  shell.openStalledWindow();
  box.open(shell, FakeShell::kWindow);
  for (int i = 0; i < 256; i++)
    ASSERT_TRUE(box.notify({SignalKind::kError, std::to_string(i), 1, true})) << i;
  EXPECT_FALSE(box.notify({SignalKind::kError, "257th", 1, true}));
  EXPECT_EQ(shell.posts().size(), 256u);  // the refused one posts nothing
  EXPECT_EQ(box.queued(), 256u);
  EXPECT_EQ(box.take()->Job, "0");  // first in, first out
}

TEST_F(TrayEntryTest, NotifyCountsAQueuedSignalEvenWhenThePostFails) {
  box.open(shell, FakeShell::kWindow);  // the window is gone but not yet withdrawn
  EXPECT_TRUE(box.notify({SignalKind::kTest, "", 0, true}));
  EXPECT_EQ(box.queued(), 1u);
}

TEST_F(TrayEntryTest, ANewWindowStartsWithAnEmptyQueue) {
  shell.openStalledWindow();
  box.open(shell, FakeShell::kWindow);
  ASSERT_TRUE(box.notify({SignalKind::kError, "Reports", 1, true}));
  ASSERT_TRUE(box.notify({SignalKind::kError, "Reports", 2, true}));
  box.close();
  EXPECT_FALSE(box.notify({SignalKind::kError, "Reports", 3, true}));
  box.open(shell, FakeShell::kWindow);
  EXPECT_EQ(box.queued(), 0u);  // what the earlier window left is never shown
}

// Callers on other threads keep notifying and refreshing while windows come
// and go: each window is destroyed with its TrayWindow, the box and the shell
// stay. Run under a sanitizer, this shows that no caller touches what a
// window took with it.
TEST(TrayPostBoxRace, CallersRacingTheEndOfWindowsReachNothingFreed) {
  FakeShell shell;
  TrayPostBox box;
  std::atomic<int> accepted{0};
  auto caller = [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      accepted += box.notify({SignalKind::kError, "Reports", 1, true});
      box.refresh();
      std::this_thread::yield();
    }
  };
  std::jthread a(caller), b(caller);  // stopped and joined on every way out
  TrayHooks hooks;
  hooks.stats = [] { return Stats{}; };
  for (int round = 0; round < 50; round++) {
    BoundedQueue<Status> ready(2);
    std::jthread loop([&] {
      TrayWindow tray(hooks, shell, box);
      tray.run(ready);
    });
    std::optional<Status> st = ready.popFor(std::stop_token(), std::chrono::seconds(20));
    ASSERT_TRUE(st && st->ok()) << "round " << round;
    // Ends the window only once a caller has reached it.
    int before = accepted.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (accepted.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    box.stop();
    loop.join();
    EXPECT_EQ(box.window(), 0u);
    shell.clearRecords();
  }
  a.request_stop();
  b.request_stop();
  a.join();
  b.join();
  EXPECT_GE(accepted.load(), 50);
  EXPECT_FALSE(box.notify({SignalKind::kTest, "", 0, true}));
}

constexpr int64_t kMs = 1'000'000;

TEST(OpenThrottle, AcceptsOneRequestPer700Milliseconds) {
  struct Case {
    const char* name;
    std::vector<int64_t> at;  // request times in ns after the first, accepted one
    int want;
  } cases[] = {
      {"500 ms apart", {0, 500 * kMs}, 1},
      {"800 ms apart", {0, 800 * kMs}, 2},
      {"exactly 700 ms", {0, 700 * kMs}, 2},
      {"a nanosecond short", {0, 700 * kMs - 1}, 1},
      {"refused requests do not extend the wait", {0, 400 * kMs, 600 * kMs, 710 * kMs}, 2},
      {"clock set back", {0, -1000 * kMs, -250 * kMs, 650 * kMs, 701 * kMs}, 2},
      {"burst", {0, 1, 2, 3, 699 * kMs, 1400 * kMs, 1401 * kMs}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t base = 1'772'366'400LL * 1'000'000'000;  // 2026-03-01 12:00 UTC
    std::atomic<int64_t> last{0};
    int accepted = 0;
    for (int64_t t : c.at) accepted += acceptOpen(last, base + t);
    EXPECT_EQ(accepted, c.want);
  }
}

TEST(OpenThrottle, TwoRequestsAtTheSameInstantFromTwoThreadsOpenOnce) {
  for (int round = 0; round < 500; round++) {
    std::atomic<int64_t> last{1};
    std::atomic<bool> go{false};
    std::atomic<int> accepted{0};
    auto request = [&] {
      while (!go.load()) {
      }
      accepted += acceptOpen(last, 5'000'000'000);
    };
    std::thread a(request), b(request);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(accepted.load(), 1) << "round " << round;
    ASSERT_EQ(last.load(), 5'000'000'000);
  }
}

TEST(OpenThrottle, RequestOpenUsesTheTrayClockAndStartsTheOpenHook) {
  testing::FakeClock clock;
  std::vector<std::function<void()>> started;
  int opened = 0;
  TrayHooks hooks;
  hooks.open = [&] { opened++; };
  FakeShell shell;
  TrayPostBox box;
  TrayOptions options;
  options.clock = &clock;
  options.startTask = [&](std::function<void()> f) { started.push_back(std::move(f)); };
  TrayWindow tray(hooks, shell, box, options);

  tray.requestOpen();
  clock.advance(std::chrono::milliseconds(500));
  tray.requestOpen();
  EXPECT_EQ(started.size(), 1u);
  clock.advance(std::chrono::milliseconds(300));
  tray.requestOpen();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(opened, 0);  // started as tasks, not run by the caller
  for (auto& f : started) f();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(tray.lastOpen(), steadyNanos(clock.steadyNow()));
}

}  // namespace
}  // namespace brantel
