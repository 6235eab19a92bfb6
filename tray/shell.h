#pragma once
// The window system as the tray sees it: the Windows calls of the tray behind
// one small interface, so that the window logic (tray/window.h) runs and is
// tested without Windows. The numbers below are the published Windows values.

#include <cstdint>
#include <string_view>

#include "platform/status.h"

namespace brantel {

// A window, icon or menu handle; 0 is none.
using Handle = uintptr_t;

// Window messages.
inline constexpr uint32_t kWmNull = 0;
inline constexpr uint32_t kWmDestroy = 2;
inline constexpr uint32_t kWmClose = 16;
inline constexpr uint32_t kWmQueryEndSession = 17;
inline constexpr uint32_t kWmEndSession = 22;
inline constexpr uint32_t kWmApp = 0x8000;
inline constexpr uint32_t kMsgIcon = kWmApp + 1;     // an event of the icon, sent by the shell
inline constexpr uint32_t kMsgRefresh = kWmApp + 2;  // trayRefresh
inline constexpr uint32_t kMsgNotify = kWmApp + 3;   // trayNotify

// Icon events in the low 16 bits of lParam of kMsgIcon (version-4 behaviour);
// wParam holds the screen position of the event (x in its low 16 bits, y in
// the next 16, both signed): the pointer for a click, the icon for the
// keyboard.
inline constexpr uint32_t kWmContextMenu = 123;
inline constexpr uint32_t kWmLButtonUp = 514;
inline constexpr uint32_t kWmRButtonUp = 517;
inline constexpr uint32_t kNinSelect = 1024;
inline constexpr uint32_t kNinKeySelect = 1025;
inline constexpr uint32_t kNinBalloonUserClick = 1029;

// Shell_NotifyIconW operations and flags.
inline constexpr uint32_t kNimAdd = 0;
inline constexpr uint32_t kNimModify = 1;
inline constexpr uint32_t kNimDelete = 2;
inline constexpr uint32_t kNimSetFocus = 3;
inline constexpr uint32_t kNimSetVersion = 4;
inline constexpr uint32_t kNifMessage = 0x1;
inline constexpr uint32_t kNifIcon = 0x2;
inline constexpr uint32_t kNifTip = 0x4;
inline constexpr uint32_t kNifInfo = 0x10;
inline constexpr uint32_t kNifRealtime = 0x40;
inline constexpr uint32_t kNifShowTip = 0x80;
inline constexpr uint32_t kNotifyIconVersion4 = 4;

// System icons for LoadIconW without a module.
inline constexpr uint32_t kIdiApplication = 32512;
inline constexpr uint32_t kIdiError = 32513;
inline constexpr uint32_t kIdiInformation = 32516;

// TrackPopupMenu: return the chosen command, allow the right button.
inline constexpr uint32_t kTrackFlags = 0x102;

// The fields of NOTIFYICONDATAW that the tray uses; everything else is zero.
// The Windows layer copies it into the full record for each call.
struct IconData {
  Handle window = 0;
  uint32_t id = 0;
  uint32_t flags = 0;
  uint32_t callback = 0;
  Handle icon = 0;
  char16_t tip[128] = {};
  char16_t info[256] = {};
  uint32_t version = 0;
  char16_t infoTitle[64] = {};
  uint32_t infoFlags = 0;
};

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
};

// The receiver of a window's messages: the tray's window logic
// (tray/window.h). The shell hands it every message of the window it was
// given to, on the window thread.
class WindowProcedure {
 public:
  virtual intptr_t windowProc(Handle window, uint32_t msg, uintptr_t w, intptr_t l) = 0;

 protected:
  ~WindowProcedure() = default;
};

// The calls of the tray into the window system. Everything but postMessage
// runs on the tray's window thread only. Texts come without NUL characters;
// the implementation terminates them.
class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // RegisterWindowMessageW; 0 when the name cannot be registered.
  virtual uint32_t registerMessage(std::u16string_view name) = 0;
  // One of the system icons, in the size of small icons (the notification
  // area's) at the current screen scale; 0 when unavailable.
  virtual Handle loadSystemIcon(uint32_t id) = 0;
  // RegisterClassExW for the class name, with icon as its icons. The error
  // carries the system's message text.
  virtual Status registerClass(std::u16string_view name, Handle icon) = 0;
  // CreateWindowExW: a top-level window of the class, never shown, titled
  // like the class, whose messages go to proc from its creation until its
  // destruction. proc must outlive the window. The error carries the
  // system's message text.
  virtual Status createWindow(std::u16string_view className, WindowProcedure& proc,
                              Handle* window) = 0;
  // DestroyWindow; delivers kWmDestroy to the window's procedure before it
  // returns.
  virtual void destroyWindow(Handle window) = 0;
  // DefWindowProcW.
  virtual intptr_t defaultProc(Handle window, uint32_t msg, uintptr_t w, intptr_t l) = 0;
  // GetMessageW for any window of the thread; above 0 the message was
  // translated and dispatched to its window procedure. 0 means WM_QUIT,
  // below 0 an error.
  virtual int nextMessage() = 0;
  // PostQuitMessage(0).
  virtual void postQuit() = 0;
  // PostMessageW; never waits; false when the message was not queued. Any
  // thread, also after the window is gone.
  virtual bool postMessage(Handle window, uint32_t msg, uintptr_t w, intptr_t l) = 0;
  // Shell_NotifyIconW(op, data).
  virtual bool notifyIcon(uint32_t op, const IconData& data) = 0;

  // The context menu: CreatePopupMenu (0 on failure), AppendMenuW (a
  // separator has no text), DestroyMenu, GetCursorPos, SetForegroundWindow
  // and TrackPopupMenu, which returns the chosen command or 0.
  virtual Handle createPopupMenu() = 0;
  virtual void appendMenu(Handle menu, uint32_t flags, uintptr_t command,
                          std::u16string_view text) = 0;
  virtual void destroyMenu(Handle menu) = 0;
  virtual ScreenPoint cursorPos() = 0;
  virtual void setForeground(Handle window) = 0;
  virtual uint32_t trackPopupMenu(Handle menu, uint32_t flags, ScreenPoint at, Handle window) = 0;
};

}  // namespace brantel
