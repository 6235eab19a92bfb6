/*
 * Drives the tray from the Manager's signal queue. Each signal refreshes the tray and may notify;
 * without signals it refreshes once per period. previousSessionNotice gives one error notice for
 * open errors.
 */
#include "app/tray_feed.h"

#include <optional>

#include "tray/tray.h"

namespace brantel {

void feedTray(Manager& m, const TrayFeed& tray, std::chrono::milliseconds period,
              std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  auto next = Steady::now() + period;
  while (!stop.stop_requested()) {
    std::optional<Signal> sig = m.signals().popFor(stop, next - Steady::now());
    // A stop during the wait returns without touching the tray.
    if (stop.stop_requested()) return;
    if (sig) {
      tray.refresh();
      if (sig->Notify) tray.notify(*sig);
    } else if (Steady::now() >= next) {
      tray.refresh();
      next = Steady::now() + period;
    }
  }
}

void previousSessionNotice(Manager& m, const TrayFeed& tray) {
  Stats stats = m.Stats();
  if (stats.OpenErrors <= 0 || !m.AlertSettings().Errors) return;
  Signal sig;
  sig.Kind = SignalKind::kError;
  sig.Job = nt(m.Language(), "previous");
  // An empty text in the user's language falls back to English.
  if (sig.Job.empty()) sig.Job = nt("en", "previous");
  sig.Open = stats.OpenErrors;
  sig.Notify = true;
  tray.notify(sig);
}

}  // namespace brantel
