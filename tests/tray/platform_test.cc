// The system's own tray layer, whatever the desktop offers: on Linux it never
// starts; under Windows it starts when there is a notification area.
#include <gtest/gtest.h>

#include <thread>

#include "tray/tray.h"
#include "tray/window.h"

namespace brantel {
namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(PlatformTray, ReportsOnceAndEndsOnStop) {
  BoundedQueue<Status> ready(2);
  TrayHooks hooks;
  hooks.stats = [] { return Stats{}; };
  hooks.language = [] { return std::string("en"); };
  std::thread t([&] { runTray(hooks, ready); });
  std::optional<Status> st = ready.popFor(std::stop_token(), std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value());
  RecordProperty("start", st->ok() ? "icon shown" : st->message());
  if (st->ok()) {
    EXPECT_NE(trayWindow.load(), 0u);
    stopTray();
  } else {
    EXPECT_TRUE(st->message() == "tray icon unavailable" ||
                startsWith(st->message(), "tray window: ") ||
                startsWith(st->message(), "window class: "))
        << st->message();
    EXPECT_FALSE(trayNotify({SignalKind::kTest, "", 0, true}));
  }
  t.join();
  EXPECT_EQ(ready.size(), 0u);
  EXPECT_EQ(trayWindow.load(), 0u);
  trayRefresh();  // no window: nothing to reach
  EXPECT_FALSE(trayNotify({SignalKind::kTest, "", 0, true}));
}

}  // namespace
}  // namespace brantel
