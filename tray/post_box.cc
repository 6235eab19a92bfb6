/*
 * Carries the calls of other threads over to the tray window. refresh, notify and stop read
 * window_ and post through shell_. open drains stale notifications and then publishes shell_
 * before window_.
 */
#include "tray/post_box.h"

#include "tray/tray.h"

namespace brantel {

void TrayPostBox::refresh() {
  if (Handle w = window_.load(); w != 0) (void)shell_.load()->postMessage(w, kMsgRefresh, 0, 0);
}

bool TrayPostBox::notify(const Signal& alert) {
  Handle w = window_.load();
  if (w == 0) return false;
  // The alert is queued before the post, so when kMsgNotify arrives the window thread finds it
  // with take.
  if (!queue_.tryPush(alert)) return false;
  (void)shell_.load()->postMessage(w, kMsgNotify, 0, 0);
  return true;
}

void TrayPostBox::stop() {
  if (Handle w = window_.load(); w != 0) (void)shell_.load()->postMessage(w, kWmClose, 0, 0);
}

void TrayPostBox::open(TrayShell& shell, Handle window) {
  while (queue_.tryPop()) {
  }
  shell_.store(&shell);
  window_.store(window);
}

TrayPostBox& trayPostBox() {
  static TrayPostBox* box = new TrayPostBox;
  return *box;
}

void trayRefresh() { trayPostBox().refresh(); }
bool trayNotify(const Signal& alert) { return trayPostBox().notify(alert); }
void stopTray() { trayPostBox().stop(); }

}  // namespace brantel
