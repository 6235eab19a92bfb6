#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/manager.h"
#include "platform/clock.h"
#include "service/http.h"

namespace brantel {

// s with &, <, >, " and ' written as HTML character references, for text
// placed in markup or in an attribute value.
std::string htmlEscape(std::string_view s);

// Request body ceilings, in bytes.
inline constexpr size_t kLanguageBodyLimit = 1024;
inline constexpr size_t kJobBodyLimit = 65536;
inline constexpr size_t kDeleteBodyLimit = 1024;
inline constexpr size_t kCheckBodyLimit = 8192;
inline constexpr size_t kAlertsBodyLimit = 1024;
inline constexpr size_t kResolveBodyLimit = 4096;

// Shortest spacing of two accepted test notifications.
inline constexpr int64_t kTestSpacingNs = 15'000'000'000;

// What the routes share. Everything but the two atomics is set before the
// router is built and constant afterwards; the object must outlive every
// handler that the router holds.
struct Api {
  Manager* m = nullptr;
  std::string token;
  // Set once, when the tray reports that its icon is shown; never reset.
  std::atomic<bool> trayOK{false};
  // The monotonic moment (steadyNanos) of the last accepted test
  // notification, 0 for none; replaced only by compare-and-swap, so that of
  // concurrent tests at most one wins.
  std::atomic<int64_t> lastTest{0};
  Clock* clock = Clock::Real();
  std::function<void()> closeApp;
  // The tray's operations, replaceable for tests.
  std::function<bool(const Signal&)> notify;
  std::function<void()> refresh;
};

// The thirteen routes, each wrapped once in the guard with api.token: "/",
// "/api/language", "/api/jobs", "/api/delete", "/api/check", "/api/activity",
// "/api/issues", "/api/status", "/api/alerts", "/api/resolve",
// "/api/testalert", "/api/export" and "/api/quit".
Router apiRouter(Api& api);

}  // namespace brantel
