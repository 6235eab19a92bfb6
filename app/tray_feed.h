#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "core/manager.h"

namespace brantel {

// How the service reaches the tray: trayRefresh and trayNotify, or stand-ins.
struct TrayFeed {
  std::function<void()> refresh;
  std::function<bool(const Signal&)> notify;
};

inline constexpr std::chrono::seconds kTrayRefreshPeriod{45};

// Keeps the tray's tooltip and icon current until stop is requested: a
// refresh after every Signal of the Manager, followed by a notification of
// that Signal unchanged when it asks for one, and a refresh every period.
// The only reader of the Manager's signal queue; runs on a thread of its own.
void feedTray(Manager& m, const TrayFeed& tray, std::chrono::milliseconds period,
              std::stop_token stop);

// Tells about errors left open by the previous session: when Stats counts
// open errors and the Errors switch is on, one notification of kind "error"
// whose job is the tray's "previous" text (English where the language has
// none) and whose open count is that of Stats. Whether it was queued is not
// looked at.
void previousSessionNotice(Manager& m, const TrayFeed& tray);

}  // namespace brantel
