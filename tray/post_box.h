#pragma once
// The only tray state that other threads touch: the handle of the tray's
// window, the shell that posts to it and the queue of notifications on their
// way to it. It outlives the window it serves, so a caller racing with the
// window's destruction touches nothing freed: at worst it posts to a handle
// that is gone, which the shell refuses, or queues a notification that is
// never shown.

#include <atomic>
#include <cstddef>
#include <optional>

#include "core/queue.h"
#include "core/records.h"
#include "tray/shell.h"

namespace brantel {

class TrayPostBox {
 public:
  // Room for this many notifications; more are refused.
  static constexpr size_t kQueueSize = 256;

  TrayPostBox() = default;
  TrayPostBox(const TrayPostBox&) = delete;
  TrayPostBox& operator=(const TrayPostBox&) = delete;

  // The entry points behind trayRefresh, trayNotify and stopTray (tray.h).
  // Any thread; none of them waits.
  //
  // Posts kMsgRefresh to the window; nothing when there is none.
  void refresh();
  // Queues alert and posts kMsgNotify. False, queuing nothing, when there is
  // no window or the queue is full; true once queued, whatever the post gives.
  bool notify(const Signal& alert);
  // Posts kWmClose to the window; nothing when there is none.
  void stop();

  // The window now published; 0 before the first and after the last. Any
  // thread.
  Handle window() const { return window_.load(); }
  // How many notifications wait. Any thread.
  size_t queued() const { return queue_.size(); }

  // The window side. One window at a time; called by its window thread only.
  //
  // Drops notifications left for an earlier window, then publishes window,
  // posted to through shell. shell must stay alive as long as this box can be
  // reached from another thread (the process's box: as long as the process).
  void open(TrayShell& shell, Handle window);
  // Withdraws the window: from here on the entry points do nothing.
  void close() { window_.store(0); }
  // The oldest waiting notification, without waiting.
  std::optional<Signal> take() { return queue_.tryPop(); }

 private:
  // Stored by open before window_, so whoever sees a window sees its shell;
  // never cleared, as a caller may still hold it after close.
  std::atomic<TrayShell*> shell_{nullptr};
  // Written only by the window thread.
  std::atomic<Handle> window_{0};
  // Filled by notify from any thread; emptied only by the window thread.
  BoundedQueue<Signal> queue_{kQueueSize};
};

// The process's post box: the tray that runTray runs publishes its window
// here, and trayRefresh, trayNotify and stopTray reach it through it. Never
// destroyed, so a task still running while the process exits can call them.
TrayPostBox& trayPostBox();

}  // namespace brantel
