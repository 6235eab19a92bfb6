#include "tray/window.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "tray/decisions.h"

namespace brantel {

std::atomic<Handle> trayWindow{0};
BoundedQueue<Signal> trayQueue(256);
std::atomic<int64_t> trayLastOpen{0};

uint32_t trayTaskbar = 0;
IconData trayIcon;
Handle iconIdle = 0, iconRunning = 0, iconError = 0;

std::function<void()> trayOpen, trayErrors, trayQuit;
std::function<Stats()> trayStats;
std::function<std::string()> trayLanguage;

namespace {

constexpr std::u16string_view kClassName = u"BrantelLocaleTray";
constexpr int64_t kOpenThrottleNanos = 700'000'000;

std::atomic<TrayShell*> shellOverride{nullptr};
std::atomic<Clock*> clockOverride{nullptr};
std::mutex starterMu;
TaskStarter starter;  // guarded by starterMu

Clock& trayClock() {
  Clock* c = clockOverride.load();
  return c != nullptr ? *c : *Clock::Real();
}

std::string currentLanguage() { return trayLanguage ? trayLanguage() : std::string(); }

Handle stateIcon(StateIcon s) {
  switch (s) {
    case StateIcon::kError:
      return iconError;
    case StateIcon::kRunning:
      return iconRunning;
    case StateIcon::kIdle:
      break;
  }
  return iconIdle;
}

void iconEvent(Handle hwnd, uint32_t event) {
  switch (event) {
    case kWmContextMenu:
    case kWmRButtonUp:
      showMenu(hwnd);
      break;
    case kWmLButtonUp:
    case kNinSelect:
    case kNinKeySelect:
      requestOpen();
      break;
    case kNinBalloonUserClick:
      startTask(trayErrors);
      break;
    default:
      break;  // moves, button-down events, balloons shown or timed out
  }
}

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

TrayShell& noWindowSystem() {
  static NoShell shell;
  return shell;
}

TrayShell& trayShell() {
  TrayShell* s = shellOverride.load();
  return s != nullptr ? *s : noWindowSystem();
}
void setTrayShell(TrayShell* shell) { shellOverride.store(shell); }
void setTrayClock(Clock* clock) { clockOverride.store(clock); }
void setTaskStarter(TaskStarter s) {
  std::lock_guard lock(starterMu);
  starter = std::move(s);
}

void startTask(std::function<void()> f) {
  if (!f) return;
  {
    std::lock_guard lock(starterMu);
    if (starter) {
      starter(std::move(f));
      return;
    }
  }
  try {
    std::thread(std::move(f)).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the request is lost, as a dropped click would be.
  }
}

void runWindow(TrayHooks hooks, BoundedQueue<Status>& ready) {
  TrayShell& shell = trayShell();
  trayOpen = std::move(hooks.open);
  trayErrors = std::move(hooks.errors);
  trayQuit = std::move(hooks.quit);
  trayStats = std::move(hooks.stats);
  trayLanguage = std::move(hooks.language);

  trayTaskbar = shell.registerMessage(u"TaskbarCreated");
  iconIdle = shell.loadSystemIcon(kIdiApplication);
  iconRunning = shell.loadSystemIcon(kIdiInformation);
  if (iconRunning == 0) iconRunning = iconIdle;
  iconError = shell.loadSystemIcon(kIdiError);
  if (iconError == 0) iconError = iconIdle;

  if (Status st = shell.registerClass(kClassName, iconIdle); !st.ok()) {
    (void)ready.tryPush(Status::Error("window class: " + st.message()));
    return;
  }
  Handle window = 0;
  if (Status st = shell.createWindow(kClassName, &window); !st.ok()) {
    (void)ready.tryPush(Status::Error("tray window: " + st.message()));
    return;
  }
  trayWindow.store(window);

  trayIcon = IconData{};
  trayIcon.window = window;
  trayIcon.id = 1;
  trayIcon.flags = kNifMessage | kNifIcon | kNifTip | kNifShowTip;
  trayIcon.callback = kMsgIcon;
  trayIcon.icon = iconIdle;
  setTip(trayIcon.tip, nt(currentLanguage(), "title"));

  if (!reAdd()) {
    shell.destroyWindow(window);
    (void)ready.tryPush(Status::Error("tray icon unavailable"));
    return;
  }
  (void)ready.tryPush(Status());
  updateIcon();

  while (shell.nextMessage() > 0) {
  }
}

bool reAdd() {
  TrayShell& shell = trayShell();
  if (!shell.notifyIcon(kNimAdd, trayIcon)) return false;
  trayIcon.version = kNotifyIconVersion4;
  (void)shell.notifyIcon(kNimSetVersion, trayIcon);
  return true;
}

intptr_t windowProc(Handle hwnd, uint32_t msg, uintptr_t w, intptr_t l) {
  TrayShell& shell = trayShell();
  // A shell restart drops every icon; the current icon and tip go back first,
  // the counts right after.
  if (trayTaskbar != 0 && msg == trayTaskbar) {
    (void)reAdd();
    updateIcon();
    return 0;
  }
  switch (msg) {
    case kMsgRefresh:
      updateIcon();
      return 0;
    case kMsgNotify:
      if (std::optional<Signal> s = trayQueue.tryPop()) popup(*s);
      return 0;
    case kMsgIcon:
      iconEvent(hwnd, static_cast<uint32_t>(l) & 0xFFFF);
      return 0;
    case kWmClose:
      shell.destroyWindow(hwnd);
      return 0;
    case kWmDestroy:
      (void)shell.notifyIcon(kNimDelete, trayIcon);
      trayWindow.store(0);
      shell.postQuit();
      return 0;
    default:
      return shell.defaultProc(hwnd, msg, w, l);
  }
}

void updateIcon() {
  if (!trayStats) return;
  Stats s = trayStats();
  std::string lang = currentLanguage();
  IconData copy = trayIcon;
  copy.flags = kNifIcon | kNifTip | kNifShowTip;
  setTip(copy.tip, tooltipText(s, lang));
  copy.icon = stateIcon(stateIconFor(s));
  // Kept, so that a re-add after a shell restart shows the latest state.
  trayIcon.icon = copy.icon;
  std::copy(std::begin(copy.tip), std::end(copy.tip), std::begin(trayIcon.tip));
  (void)trayShell().notifyIcon(kNimModify, copy);
}

void popup(const Signal& s) {
  if (!s.Notify) return;
  Balloon b = balloonFor(s, currentLanguage());
  IconData copy = trayIcon;
  copy.flags = kNifInfo | kNifRealtime;
  setTip(copy.infoTitle, b.title);
  setTip(copy.info, b.text);
  copy.infoFlags = b.icon;
  (void)trayShell().notifyIcon(kNimModify, copy);
}

void showMenu(Handle hwnd) {
  TrayShell& shell = trayShell();
  Handle menu = shell.createPopupMenu();
  if (menu == 0) return;
  struct Destroy {
    TrayShell& shell;
    Handle menu;
    ~Destroy() { shell.destroyMenu(menu); }
  } destroy{shell, menu};

  Stats s = trayStats ? trayStats() : Stats();
  for (const MenuEntry& e : menuEntries(s, currentLanguage())) {
    shell.appendMenu(menu, e.flags, e.command, shellText(e.text));
  }
  ScreenPoint at = shell.cursorPos();
  // Without the foreground the menu would not close when the user clicks
  // elsewhere; the empty message afterwards lets it close on the first click.
  shell.setForeground(hwnd);
  uint32_t command = shell.trackPopupMenu(menu, kTrackFlags, at, hwnd);
  (void)shell.postMessage(hwnd, kWmNull, 0, 0);
  runCommand(command);
}

void runCommand(uint32_t command) {
  switch (command) {
    case kCommandOpen:
      requestOpen();
      break;
    case kCommandExit:
      startTask(trayQuit);
      break;
    case kCommandErrors:
      startTask(trayErrors);
      break;
    default:
      break;  // dismissed
  }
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

void requestOpen() {
  if (acceptOpen(trayLastOpen, unixNanos(trayClock().now()))) startTask(trayOpen);
}

void trayRefresh() {
  if (Handle w = trayWindow.load(); w != 0) (void)trayShell().postMessage(w, kMsgRefresh, 0, 0);
}

bool trayNotify(const Signal& alert) {
  Handle w = trayWindow.load();
  if (w == 0) return false;
  if (!trayQueue.tryPush(alert)) return false;
  (void)trayShell().postMessage(w, kMsgNotify, 0, 0);
  return true;
}

void stopTray() {
  if (Handle w = trayWindow.load(); w != 0) (void)trayShell().postMessage(w, kWmClose, 0, 0);
}

}  // namespace brantel
