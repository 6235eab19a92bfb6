#pragma once
// The tray's hidden window: its start, message handling, icon, balloons and
// menu, written against TrayShell, so that it runs the same on every
// platform and against a stand-in in tests.
//
// Thread rules: a TrayWindow belongs to its window thread, the thread that
// creates it, runs it and destroys it; nothing else holds it. Other threads
// reach the window only through its TrayPostBox (tray/post_box.h), which
// posts messages; notifications travel through the box's queue. The action
// hooks run on tasks of their own, never on the window thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/queue.h"
#include "core/records.h"
#include "platform/clock.h"
#include "platform/status.h"
#include "tray/decisions.h"
#include "tray/post_box.h"
#include "tray/shell.h"
#include "tray/tray.h"

namespace brantel {

// Starts f so that it runs apart from the calling thread.
using TaskStarter = std::function<void(std::function<void()>)>;

struct TrayOptions {
  // The open throttle's clock.
  Clock* clock = Clock::Real();
  // How the action hooks are started; empty: each on a new detached thread.
  TaskStarter startTask;
};

class TrayWindow final : private WindowProcedure {
 public:
  // Nothing happens before run: the shell is not called yet. shell and box
  // must outlive the window.
  TrayWindow(TrayHooks hooks, TrayShell& shell, TrayPostBox& box, TrayOptions options = {});
  TrayWindow(const TrayWindow&) = delete;
  TrayWindow& operator=(const TrayWindow&) = delete;

  // The whole tray on the calling thread: creates the window, publishes it in
  // the box, adds the icon and runs the message loop until the window is
  // destroyed or the loop ends. Puts exactly one value on ready: ok once the
  // icon is shown, else "window class: ...", "tray window: ..." or "tray icon
  // unavailable". On return the window is gone and withdrawn from the box.
  // Once per TrayWindow.
  void run(BoundedQueue<Status>& ready);

  // Starts the open hook unless an open request was accepted less than
  // 700 ms before by the clock. Any thread; in practice the window thread.
  void requestOpen();
  // Unix time in nanoseconds of the last accepted open request; 0 before
  // the first. Any thread.
  int64_t lastOpen() const { return lastOpen_.load(); }

 private:
  // The window procedure of the tray's window. Window thread.
  intptr_t windowProc(Handle hwnd, uint32_t msg, uintptr_t w, intptr_t l) override;
  // Adds icon_ to the notification area and switches it to version 4;
  // whether the add succeeded.
  bool reAdd();
  // Tooltip with the counts and the state icon.
  void updateIcon();
  // One balloon for s, unless s.Notify is false; icon_ is not changed.
  void popup(const Signal& s);
  // Builds, shows at at (the pointer's position when at is 0, 0) and acts
  // on the context menu; hands the focus back to the notification area when
  // it is dismissed.
  void showMenu(Handle hwnd, ScreenPoint at);
  // Acts on a menu command: open (throttled), exit or errors; others nothing.
  void runCommand(uint32_t command);
  // An event of the icon; anchor is the wParam of the version-4 callback.
  void iconEvent(Handle hwnd, uint32_t event, uintptr_t anchor);
  Handle stateIcon(StateIcon s) const;
  std::string language() const;
  void startTask(const std::function<void()>& f);

  // Constant after construction.
  const TrayHooks hooks_;
  TrayShell& shell_;
  TrayPostBox& box_;
  Clock& clock_;
  const TaskStarter starter_;

  // Window thread only.
  uint32_t taskbar_ = 0;  // the "TaskbarCreated" message; 0 if unregistered
  Handle iconIdle_ = 0, iconRunning_ = 0, iconError_ = 0;
  Handle window_ = 0;  // the window while it exists, else 0
  IconData icon_;      // the icon as the shell knows it

  // Any thread, through acceptOpen.
  std::atomic<int64_t> lastOpen_{0};
};

// runTray over shell: a TrayWindow on the calling thread, published in the
// process's post box. shell must live as long as the process. Each window
// system's layer defines runTray with its own shell through this.
void runTrayWindow(TrayShell& shell, TrayHooks hooks, BoundedQueue<Status>& ready);

// The throttle behind requestOpen: accepts now unless the last accepted
// request is less than 700 ms before it (a clock set back refuses until it
// has passed last by 700 ms); records now in last on acceptance. Safe for
// concurrent callers: of two at the same instant, one is accepted.
bool acceptOpen(std::atomic<int64_t>& last, int64_t now);

}  // namespace brantel
