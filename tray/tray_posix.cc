#include "platform/system.h"
#include "tray/tray.h"

namespace brantel {

// Linux has no notification area of the program's own.
void runTray(TrayHooks hooks, BoundedQueue<Status>& ready) {
  (void)ready.tryPush(Status::Error("tray icon unavailable"));
}
void stopTray() {}
void showFatal(const std::string& message) { writeStderr(message + "\n"); }
void trayRefresh() {}
bool trayNotify(const Signal& alert) { return false; }
std::string nt(const std::string& lang, const std::string& key) { return key; }

}  // namespace brantel
