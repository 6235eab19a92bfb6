// The system's own tray layer, whatever the desktop offers: on Linux the
// window logic runs against a desktop without a notification area and never
// starts; under Windows it starts when there is a notification area.
#include <gtest/gtest.h>

#include <thread>

#include "tray/post_box.h"
#include "tray/tray.h"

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
    EXPECT_NE(trayPostBox().window(), 0u);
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
  EXPECT_EQ(trayPostBox().window(), 0u);
  trayRefresh();  // no window: nothing to reach
  EXPECT_FALSE(trayNotify({SignalKind::kTest, "", 0, true}));
}

#ifndef _WIN32
// The program logs this text when it runs without a tray.
TEST(PlatformTray, WithoutANotificationAreaTheIconIsUnavailable) {
  BoundedQueue<Status> ready(2);
  bool askedLanguage = false;  // the window logic ran: it titles the icon
  TrayHooks hooks;
  hooks.language = [&] {
    askedLanguage = true;
    return std::string("en");
  };
  runTray(hooks, ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready.tryPop()->message(), "tray icon unavailable");
  EXPECT_TRUE(askedLanguage);
  EXPECT_EQ(trayPostBox().window(), 0u);
}
#endif

}  // namespace
}  // namespace brantel
