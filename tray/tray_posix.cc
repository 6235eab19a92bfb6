#include "platform/system.h"
#include "tray/shell.h"
#include "tray/tray.h"

namespace brantel {

TrayShell& platformShell() { return noWindowSystem(); }

void runTray(TrayHooks hooks, BoundedQueue<Status>& ready) {
  (void)ready.tryPush(Status::Error("tray icon unavailable"));
}

void showFatal(const std::string& message) { writeStderr(message + "\n"); }

}  // namespace brantel
