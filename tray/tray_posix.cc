#include "platform/system.h"
#include "tray/shell.h"
#include "tray/tray.h"

namespace brantel {
namespace {

// A desktop without a notification area of the program's own: no window can
// be made, nothing can be posted.
class NoShell final : public TrayShell {
 public:
  uint32_t registerMessage(std::u16string_view) override { return 0; }
  Handle loadSystemIcon(uint32_t) override { return 0; }
  Status registerClass(std::u16string_view, Handle) override {
    return Status::Error("no window system");
  }
  Status createWindow(std::u16string_view, Handle*) override {
    return Status::Error("no window system");
  }
  void destroyWindow(Handle) override {}
  intptr_t defaultProc(Handle, uint32_t, uintptr_t, intptr_t) override { return 0; }
  int nextMessage() override { return -1; }
  void postQuit() override {}
  bool postMessage(Handle, uint32_t, uintptr_t, intptr_t) override { return false; }
  bool notifyIcon(uint32_t, const IconData&) override { return false; }
  Handle createPopupMenu() override { return 0; }
  void appendMenu(Handle, uint32_t, uintptr_t, std::u16string_view) override {}
  void destroyMenu(Handle) override {}
  ScreenPoint cursorPos() override { return {}; }
  void setForeground(Handle) override {}
  uint32_t trackPopupMenu(Handle, uint32_t, ScreenPoint, Handle) override { return 0; }
};

}  // namespace

TrayShell& platformShell() {
  static NoShell shell;
  return shell;
}

void runTray(TrayHooks hooks, BoundedQueue<Status>& ready) {
  (void)ready.tryPush(Status::Error("tray icon unavailable"));
}

void showFatal(const std::string& message) { writeStderr(message + "\n"); }

}  // namespace brantel
