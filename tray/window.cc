#include "tray/window.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "tray/decisions.h"

namespace brantel {
namespace {

constexpr std::u16string_view kClassName = u"BrantelLocaleTray";
constexpr int64_t kOpenThrottleNanos = 700'000'000;

void startDetached(std::function<void()> f) {
  try {
    std::thread(std::move(f)).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the request is lost, as a dropped click would be.
  }
}

}  // namespace

TrayWindow::TrayWindow(TrayHooks hooks, TrayShell& shell, TrayPostBox& box, TrayOptions options)
    : hooks_(std::move(hooks)),
      shell_(shell),
      box_(box),
      clock_(*options.clock),
      starter_(options.startTask ? std::move(options.startTask) : TaskStarter(startDetached)) {}

void TrayWindow::run(BoundedQueue<Status>& ready) {
  taskbar_ = shell_.registerMessage(u"TaskbarCreated");
  iconIdle_ = shell_.loadSystemIcon(kIdiApplication);
  iconRunning_ = shell_.loadSystemIcon(kIdiInformation);
  if (iconRunning_ == 0) iconRunning_ = iconIdle_;
  iconError_ = shell_.loadSystemIcon(kIdiError);
  if (iconError_ == 0) iconError_ = iconIdle_;

  if (Status st = shell_.registerClass(kClassName, iconIdle_); !st.ok()) {
    (void)ready.tryPush(Status::Error("window class: " + st.message()));
    return;
  }
  Handle window = 0;
  if (Status st = shell_.createWindow(kClassName, *this, &window); !st.ok()) {
    (void)ready.tryPush(Status::Error("tray window: " + st.message()));
    return;
  }
  window_ = window;
  box_.open(shell_, window);

  icon_ = IconData{};
  icon_.window = window;
  icon_.id = 1;
  icon_.flags = kNifMessage | kNifIcon | kNifTip | kNifShowTip;
  icon_.callback = kMsgIcon;
  icon_.icon = iconIdle_;
  setTip(icon_.tip, nt(language(), "title"));

  if (!reAdd()) {
    shell_.destroyWindow(window);
    (void)ready.tryPush(Status::Error("tray icon unavailable"));
    return;
  }
  (void)ready.tryPush(Status());
  updateIcon();

  while (shell_.nextMessage() > 0) {
  }
  // The loop can end with the window still there (an error, or a WM_QUIT
  // from elsewhere); it must not outlive its procedure, this object.
  if (window_ != 0) shell_.destroyWindow(window_);
}

bool TrayWindow::reAdd() {
  if (!shell_.notifyIcon(kNimAdd, icon_)) return false;
  icon_.version = kNotifyIconVersion4;
  (void)shell_.notifyIcon(kNimSetVersion, icon_);
  return true;
}

intptr_t TrayWindow::windowProc(Handle hwnd, uint32_t msg, uintptr_t w, intptr_t l) {
  // A shell restart drops every icon; the current icon and tip go back first,
  // the counts right after.
  if (taskbar_ != 0 && msg == taskbar_) {
    (void)reAdd();
    updateIcon();
    return 0;
  }
  switch (msg) {
    case kMsgRefresh:
      updateIcon();
      return 0;
    case kMsgNotify:
      if (std::optional<Signal> s = box_.take()) popup(*s);
      return 0;
    case kMsgIcon:
      iconEvent(hwnd, static_cast<uint32_t>(l) & 0xFFFF, w);
      return 0;
    case kWmQueryEndSession:
      return 1;  // nothing here needs the user's answer: the session may end
    case kWmEndSession:
      // The process may be ended as soon as this returns; copies in progress
      // are stopped (removing their temporary files) and the data written
      // first. Nothing when another program cancelled the end.
      if (w != 0 && hooks_.endSession) hooks_.endSession();
      return 0;
    case kWmClose:
      shell_.destroyWindow(hwnd);
      return 0;
    case kWmDestroy:
      (void)shell_.notifyIcon(kNimDelete, icon_);
      box_.close();
      window_ = 0;
      shell_.postQuit();
      return 0;
    default:
      return shell_.defaultProc(hwnd, msg, w, l);
  }
}

void TrayWindow::iconEvent(Handle hwnd, uint32_t event, uintptr_t anchor) {
  switch (event) {
    case kWmContextMenu: {
      // A right click sends the button-up event and then this one, which is
      // also what the keyboard sends: the menu opens here alone.
      ScreenPoint at{static_cast<int16_t>(anchor & 0xFFFF),
                     static_cast<int16_t>((anchor >> 16) & 0xFFFF)};
      showMenu(hwnd, at);
      break;
    }
    case kWmLButtonUp:
    case kNinSelect:
    case kNinKeySelect:
      requestOpen();
      break;
    case kNinBalloonUserClick:
      startTask(hooks_.errors);
      break;
    default:
      break;  // moves, button-down events, balloons shown or timed out
  }
}

std::string TrayWindow::language() const {
  return hooks_.language ? hooks_.language() : std::string();
}

Handle TrayWindow::stateIcon(StateIcon s) const {
  switch (s) {
    case StateIcon::kError:
      return iconError_;
    case StateIcon::kRunning:
      return iconRunning_;
    case StateIcon::kIdle:
      break;
  }
  return iconIdle_;
}

void TrayWindow::updateIcon() {
  if (!hooks_.stats) return;
  Stats s = hooks_.stats();
  std::string lang = language();
  IconData copy = icon_;
  copy.flags = kNifIcon | kNifTip | kNifShowTip;
  setTip(copy.tip, tooltipText(s, lang));
  copy.icon = stateIcon(stateIconFor(s));
  // Kept, so that a re-add after a shell restart shows the latest state.
  icon_.icon = copy.icon;
  std::copy(std::begin(copy.tip), std::end(copy.tip), std::begin(icon_.tip));
  (void)shell_.notifyIcon(kNimModify, copy);
}

void TrayWindow::popup(const Signal& s) {
  if (!s.Notify) return;
  Balloon b = balloonFor(s, language());
  IconData copy = icon_;
  copy.flags = kNifInfo | kNifRealtime;
  setTip(copy.infoTitle, b.title);
  setTip(copy.info, b.text);
  copy.infoFlags = b.icon;
  (void)shell_.notifyIcon(kNimModify, copy);
}

void TrayWindow::showMenu(Handle hwnd, ScreenPoint at) {
  Handle menu = shell_.createPopupMenu();
  if (menu == 0) return;
  struct Destroy {
    TrayShell& shell;
    Handle menu;
    ~Destroy() { shell.destroyMenu(menu); }
  } destroy{shell_, menu};

  Stats s = hooks_.stats ? hooks_.stats() : Stats();
  for (const MenuEntry& e : menuEntries(s, language())) {
    shell_.appendMenu(menu, e.flags, e.command, shellText(e.text));
  }
  if (at.x == 0 && at.y == 0) at = shell_.cursorPos();
  // Without the foreground the menu would not close when the user clicks
  // elsewhere; the empty message afterwards lets it close on the first click.
  shell_.setForeground(hwnd);
  uint32_t command = shell_.trackPopupMenu(menu, kTrackFlags, at, hwnd);
  (void)shell_.postMessage(hwnd, kWmNull, 0, 0);
  // Dismissed (Esc, or a click elsewhere): the focus goes back to the icons,
  // where a keyboard user left it.
  if (command == 0) (void)shell_.notifyIcon(kNimSetFocus, icon_);
  runCommand(command);
}

void TrayWindow::runCommand(uint32_t command) {
  switch (command) {
    case kCommandOpen:
      requestOpen();
      break;
    case kCommandExit:
      startTask(hooks_.quit);
      break;
    case kCommandErrors:
      startTask(hooks_.errors);
      break;
    default:
      break;  // dismissed
  }
}

void TrayWindow::requestOpen() {
  if (acceptOpen(lastOpen_, steadyNanos(clock_.steadyNow()))) startTask(hooks_.open);
}

void TrayWindow::startTask(const std::function<void()>& f) {
  // The task gets its own copy of the hook: it may outlive this window.
  if (f) starter_(f);
}

bool acceptOpen(std::atomic<int64_t>& last, int64_t now) {
  int64_t seen = last.load();
  while (true) {
    // Wrapping difference: a clock set back gives a negative one, refused too.
    int64_t since = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(seen));
    if (since < kOpenThrottleNanos) return false;
    if (last.compare_exchange_weak(seen, now)) return true;
  }
}

void runTrayWindow(TrayShell& shell, TrayHooks hooks, BoundedQueue<Status>& ready) {
  TrayWindow tray(std::move(hooks), shell, trayPostBox());
  tray.run(ready);
}

}  // namespace brantel
