// The tray's entry points from other threads, the post box, without a
// running window loop.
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

}  // namespace
}  // namespace brantel
