#include "platform/system.h"
#include "tray/shell.h"
#include "tray/tray.h"
#include "tray/window.h"

namespace brantel {
namespace {

// A desktop without a notification area: a window can be made and destroyed,
// but the icon is never added, so the tray ends at its start with "tray icon
// unavailable", as on Windows without a notification area. The window never
// reaches the message loop, so nothing is ever delivered to it.
class NoNotificationArea final : public TrayShell {
 public:
  uint32_t registerMessage(std::u16string_view) override { return 0; }
  Handle loadSystemIcon(uint32_t) override { return 0; }
  Status registerClass(std::u16string_view, Handle) override { return Status(); }
  Status createWindow(std::u16string_view, WindowProcedure& proc, Handle* window) override {
    proc_ = &proc;
    *window = kWindow;
    return Status();
  }
  void destroyWindow(Handle window) override {
    if (proc_ == nullptr || window != kWindow) return;
    WindowProcedure* proc = proc_;
    proc_ = nullptr;
    (void)proc->windowProc(window, kWmDestroy, 0, 0);
  }
  intptr_t defaultProc(Handle, uint32_t, uintptr_t, intptr_t) override { return 0; }
  int nextMessage() override { return -1; }  // no message queue to read
  void postQuit() override {}
  bool postMessage(Handle, uint32_t, uintptr_t, intptr_t) override { return false; }
  bool notifyIcon(uint32_t, const IconData&) override { return false; }
  Handle createPopupMenu() override { return 0; }
  void appendMenu(Handle, uint32_t, uintptr_t, std::u16string_view) override {}
  void destroyMenu(Handle) override {}
  ScreenPoint cursorPos() override { return {}; }
  void setForeground(Handle) override {}
  uint32_t trackPopupMenu(Handle, uint32_t, ScreenPoint, Handle) override { return 0; }

 private:
  static constexpr Handle kWindow = 1;
  WindowProcedure* proc_ = nullptr;  // the window thread's; set while the window exists
};

}  // namespace

void runTray(TrayHooks hooks, BoundedQueue<Status>& ready) {
  // Never destroyed: the process's post box keeps posting through it for as
  // long as the process runs.
  static NoNotificationArea* shell = new NoNotificationArea;
  runTrayWindow(*shell, std::move(hooks), ready);
}

void showFatal(const std::string& message) { writeStderr(message + "\n"); }

}  // namespace brantel
