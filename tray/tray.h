#pragma once

#include <functional>
#include <string>

#include "core/queue.h"
#include "core/records.h"
#include "platform/status.h"

namespace brantel {

// What the tray asks of the rest of the program. The three actions run on
// tasks of their own; stats and language run on the tray's window thread and
// must be safe to call from any thread. endSession runs on the window thread
// when the user's session ends (sign-out, shutdown): it must stop what runs
// and write what must be written before it returns, within a few seconds,
// since the process may be ended at any moment after it.
struct TrayHooks {
  std::function<void()> open;
  std::function<void()> errors;
  std::function<void()> quit;
  std::function<void()> endSession;
  std::function<Stats()> stats;
  std::function<std::string()> language;
};

// Runs the tray on the calling thread, which becomes its window thread,
// until it ends or fails to start. Puts exactly one value on ready: ok once
// the icon is shown, or the error that kept it from starting ("tray icon
// unavailable" where the desktop has no notification area). Defined by the
// window system's layer (tray_win32, tray_posix). One tray at a time.
void runTray(TrayHooks hooks, BoundedQueue<Status>& ready);
// Asks the tray window to close; does nothing when there is none. Any thread.
void stopTray();
// Shows a modal error message (standard error where there is no desktop).
// Any thread. Defined by the window system's layer.
void showFatal(const std::string& message);
// Brings the tooltip and state icon up to date, without waiting. Any thread.
void trayRefresh();
// Queues one balloon notification; false when there is no tray window or the
// queue is full. Never waits. Any thread.
bool trayNotify(const Signal& alert);
// The tray's text for key in lang, falling back to English.
std::string nt(const std::string& lang, const std::string& key);

}  // namespace brantel
