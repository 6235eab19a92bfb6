// <windows.h> (through windows_text.h) must come before <shellapi.h>.
#define OEMRESOURCE
#include "platform/windows_text.h"

#include <shellapi.h>

#include <cstring>

#include "tray/decisions.h"
#include "tray/shell.h"
#include "tray/tray.h"
#include "tray/window.h"

namespace brantel {
namespace {

// The shared constants and text buffers used by the portable tray code are passed straight to
// Windows, so each must equal its Windows counterpart. The char16_t and wchar_t sizes must match
// so that each UTF-16 unit converts to one wide character without change.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(kWmNull == WM_NULL && kWmDestroy == WM_DESTROY && kWmClose == WM_CLOSE);
static_assert(kWmQueryEndSession == WM_QUERYENDSESSION && kWmEndSession == WM_ENDSESSION);
static_assert(kWmApp == WM_APP && kWmContextMenu == WM_CONTEXTMENU);
static_assert(kWmLButtonUp == WM_LBUTTONUP && kWmRButtonUp == WM_RBUTTONUP);
static_assert(kNinSelect == NIN_SELECT && kNinKeySelect == NIN_KEYSELECT);
static_assert(kNinBalloonUserClick == NIN_BALLOONUSERCLICK);
static_assert(kNimAdd == NIM_ADD && kNimModify == NIM_MODIFY && kNimDelete == NIM_DELETE &&
              kNimSetFocus == NIM_SETFOCUS && kNimSetVersion == NIM_SETVERSION);
static_assert(kIdiApplication == OIC_SAMPLE && kIdiError == OIC_HAND &&
              kIdiInformation == OIC_NOTE);
static_assert(kNifMessage == NIF_MESSAGE && kNifIcon == NIF_ICON && kNifTip == NIF_TIP &&
              kNifInfo == NIF_INFO && kNifRealtime == NIF_REALTIME && kNifShowTip == NIF_SHOWTIP);
static_assert(kNotifyIconVersion4 == NOTIFYICON_VERSION_4);
static_assert(kTrackFlags == (TPM_RETURNCMD | TPM_RIGHTBUTTON));
// notifyIcon copies whole buffers with the size of the Windows field; equal sizes keep each copy
// inside both the source and the destination.
static_assert(sizeof(IconData::tip) == sizeof(NOTIFYICONDATAW::szTip));
static_assert(sizeof(IconData::info) == sizeof(NOTIFYICONDATAW::szInfo));
static_assert(sizeof(IconData::infoTitle) == sizeof(NOTIFYICONDATAW::szInfoTitle));

// A Handle carries the pointer value of the HWND, so this cast restores it unchanged.
HWND hwndOf(Handle h) { return reinterpret_cast<HWND>(h); }

// A text with its terminating NUL, as Windows takes it.
std::wstring wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

// The procedure of the tray's class: hands each message to the
// WindowProcedure that createWindow gave the window, kept in the window's
// user data from WM_NCCREATE to WM_NCDESTROY. The few messages before
// WM_NCCREATE get the default handling.
LRESULT CALLBACK nativeWindowProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  // lpCreateParams is the &proc that createWindow passes to CreateWindowExW. Storing it here lets
  // every later message reach the procedure.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(l);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* proc = reinterpret_cast<WindowProcedure*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (proc == nullptr) return DefWindowProcW(hwnd, msg, w, l);
  LRESULT result = proc->windowProc(reinterpret_cast<Handle>(hwnd), msg, w, l);
  // The user data is cleared only after the procedure has seen its last message, so any later call
  // for this handle falls back to DefWindowProcW.
  if (msg == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  return result;
}

class WindowsShell final : public TrayShell {
 public:
  uint32_t registerMessage(std::u16string_view name) override {
    return RegisterWindowMessageW(wide(name).c_str());
  }

  Handle loadSystemIcon(uint32_t id) override {
    // The small size itself: the default size scaled down by the shell
    // looks blurred.
    HANDLE icon =
        LoadImageW(nullptr, MAKEINTRESOURCEW(id), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                   GetSystemMetrics(SM_CYSMICON), LR_SHARED);
    // If the small-size load fails, the icon is loaded at the default size instead; 0 is returned
    // only if both fail.
    if (icon == nullptr) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(id));
    return reinterpret_cast<Handle>(icon);
  }

  Status registerClass(std::u16string_view name, Handle icon) override {
    std::wstring className = wide(name);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = nativeWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = reinterpret_cast<HICON>(icon);
    wc.hIconSm = reinterpret_cast<HICON>(icon);
    wc.lpszClassName = className.c_str();
    // Registering a name a second time in the same process fails, which run reports as "window
    // class: ...".
    if (RegisterClassExW(&wc) == 0) return Status::Error(systemMessage(GetLastError()));
    return Status();
  }

  Status createWindow(std::u16string_view className, WindowProcedure& proc,
                      Handle* window) override {
    std::wstring name = wide(className);
    // The window has no style, no size and no parent. It is a hidden top-level window rather than
    // a message-only one, so it still receives broadcasts such as "TaskbarCreated".
    HWND h = CreateWindowExW(0, name.c_str(), name.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), &proc);
    if (h == nullptr) return Status::Error(systemMessage(GetLastError()));
    *window = reinterpret_cast<Handle>(h);
    return Status();
  }

  // DestroyWindow sends WM_DESTROY and then WM_NCDESTROY through nativeWindowProc before it
  // returns.
  void destroyWindow(Handle window) override { DestroyWindow(hwndOf(window)); }

  intptr_t defaultProc(Handle window, uint32_t msg, uintptr_t w, intptr_t l) override {
    return DefWindowProcW(hwndOf(window), msg, w, l);
  }

  int nextMessage() override {
    MSG m{};
    // GetMessageW returns more than 0 for a message, 0 for WM_QUIT and -1 on error. run's loop
    // stops at both 0 and -1.
    BOOL r = GetMessageW(&m, nullptr, 0, 0);
    if (r > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    return r;
  }

  void postQuit() override { PostQuitMessage(0); }

  bool postMessage(Handle window, uint32_t msg, uintptr_t w, intptr_t l) override {
    // This fails, for example, once the window no longer exists; the result is only reported,
    // never retried.
    return PostMessageW(hwndOf(window), msg, w, l) != 0;
  }

  // The full structure is rebuilt from d on every call, and uFlags decides which fields the shell
  // reads. uVersion shares storage with the timeout and is read only for NIM_SETVERSION.
  bool notifyIcon(uint32_t op, const IconData& d) override {
    NOTIFYICONDATAW n{};
    n.cbSize = sizeof(n);
    n.hWnd = hwndOf(d.window);
    n.uID = d.id;
    n.uFlags = d.flags;
    n.uCallbackMessage = d.callback;
    n.hIcon = reinterpret_cast<HICON>(d.icon);
    std::memcpy(n.szTip, d.tip, sizeof(n.szTip));
    std::memcpy(n.szInfo, d.info, sizeof(n.szInfo));
    n.uVersion = d.version;
    std::memcpy(n.szInfoTitle, d.infoTitle, sizeof(n.szInfoTitle));
    n.dwInfoFlags = d.infoFlags;
    return Shell_NotifyIconW(op, &n) != 0;
  }

  Handle createPopupMenu() override { return reinterpret_cast<Handle>(CreatePopupMenu()); }

  void appendMenu(Handle menu, uint32_t flags, uintptr_t command,
                  std::u16string_view text) override {
    std::wstring t = wide(text);
    // Separators get no text pointer.
    AppendMenuW(reinterpret_cast<HMENU>(menu), flags, command,
                (flags & MF_SEPARATOR) != 0 ? nullptr : t.c_str());
  }

  void destroyMenu(Handle menu) override { DestroyMenu(reinterpret_cast<HMENU>(menu)); }

  ScreenPoint cursorPos() override {
    // p starts zeroed, so a failed GetCursorPos yields 0, 0.
    POINT p{};
    GetCursorPos(&p);
    return {p.x, p.y};
  }

  void setForeground(Handle window) override { SetForegroundWindow(hwndOf(window)); }

  uint32_t trackPopupMenu(Handle menu, uint32_t flags, ScreenPoint at, Handle window) override {
    // TPM_RETURNCMD makes this return the chosen command identifier, or 0 when the menu is
    // dismissed, instead of posting WM_COMMAND; runCommand treats 0 as dismissal.
    return static_cast<uint32_t>(TrackPopupMenu(reinterpret_cast<HMENU>(menu), flags, at.x, at.y, 0,
                                                hwndOf(window), nullptr));
  }
};

}  // namespace

void runTray(TrayHooks hooks, BoundedQueue<Status>& ready) {
  // Holds no state, and is never destroyed: the process's post box keeps
  // posting through it for as long as the process runs.
  static WindowsShell* shell = new WindowsShell;
  // This blocks until the window's message loop ends.
  runTrayWindow(*shell, std::move(hooks), ready);
}

void showFatal(const std::string& message) {
  // With no owner window, the box blocks the calling thread until the user closes it.
  MessageBoxW(nullptr, wide(shellText(message)).c_str(), L"Brantel", MB_ICONERROR);
}

}  // namespace brantel
