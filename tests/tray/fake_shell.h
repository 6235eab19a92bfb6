#pragma once
// A stand-in for the window system: one window with a message queue that
// nextMessage delivers to the window's procedure, as Windows does for the
// tray's thread, and a record of every icon, menu and post call.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/utf16.h"
#include "tray/shell.h"

namespace brantel::testing {

class FakeShell : public TrayShell {
 public:
  struct Message {
    Handle window = 0;
    uint32_t msg = 0;
    uintptr_t w = 0;
    intptr_t l = 0;
  };
  struct IconCall {
    uint32_t op = 0;
    IconData data;
  };
  struct MenuItem {
    uint32_t flags = 0;
    uintptr_t command = 0;
    std::u16string text;
  };

  static constexpr Handle kWindow = 0x77;
  static constexpr Handle kMenu = 0x99;

  // Settings; change them before the tray starts.
  uint32_t taskbarMessage = 0xC0DE;
  std::set<uint32_t> missingIcons;
  bool failClass = false;
  bool failWindow = false;
  int failAdds = 0;       // how many of the next NIM_ADD calls fail
  bool failLoop = false;  // nextMessage reports an error instead of waiting
  bool failMenu = false;
  uint32_t menuChoice = 0;
  ScreenPoint cursor{640, 12};

  uint32_t registerMessage(std::u16string_view name) override {
    std::lock_guard lock(mu_);
    registeredName = std::u16string(name);
    return taskbarMessage;
  }
  Handle loadSystemIcon(uint32_t id) override { return missingIcons.count(id) ? 0 : id; }
  Status registerClass(std::u16string_view name, Handle icon) override {
    std::lock_guard lock(mu_);
    className = std::u16string(name);
    classIcon = icon;
    return failClass ? Status::Error("class refused") : Status();
  }
  Status createWindow(std::u16string_view, WindowProcedure& proc, Handle* window) override {
    if (failWindow) return Status::Error("no desktop");
    std::lock_guard lock(mu_);
    alive_ = true;
    proc_ = &proc;
    *window = kWindow;
    return Status();
  }
  void destroyWindow(Handle window) override {
    {
      std::lock_guard lock(mu_);
      if (!alive_ || window != kWindow) return;
      alive_ = false;
      destroyed++;
    }
    proc_->windowProc(window, kWmDestroy, 0, 0);
  }
  intptr_t defaultProc(Handle window, uint32_t msg, uintptr_t w, intptr_t l) override {
    std::lock_guard lock(mu_);
    defaulted_.push_back({window, msg, w, l});
    return 0;
  }
  int nextMessage() override {
    Message m;
    {
      std::unique_lock lock(mu_);
      windowThread = std::this_thread::get_id();
      if (failLoop) return -1;
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !queue_.empty() || quit_; });
      waiting_ = false;
      if (queue_.empty()) {
        quit_ = false;
        return 0;
      }
      m = queue_.front();
      queue_.pop_front();
      busy_ = true;
    }
    intptr_t result = 0;
    const bool delivered = alive() && m.window == kWindow;
    if (delivered) result = proc_->windowProc(m.window, m.msg, m.w, m.l);
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (delivered) results_.push_back({m.msg, result});
    }
    cv_.notify_all();
    return 1;
  }
  void postQuit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }
  bool postMessage(Handle window, uint32_t msg, uintptr_t w, intptr_t l) override {
    {
      std::lock_guard lock(mu_);
      posted_.push_back({window, msg, w, l});
      if (!alive_ || window != kWindow) return false;
      queue_.push_back({window, msg, w, l});
    }
    cv_.notify_all();
    return true;
  }
  bool notifyIcon(uint32_t op, const IconData& data) override {
    std::lock_guard lock(mu_);
    icons_.push_back({op, data});
    if (op == kNimAdd && failAdds > 0) {
      failAdds--;
      return false;
    }
    return true;
  }
  Handle createPopupMenu() override {
    std::lock_guard lock(mu_);
    steps_.push_back("create");
    return failMenu ? 0 : kMenu;
  }
  void appendMenu(Handle menu, uint32_t flags, uintptr_t command,
                  std::u16string_view text) override {
    std::lock_guard lock(mu_);
    steps_.push_back("append");
    menu_.push_back({flags, command, std::u16string(text)});
  }
  void destroyMenu(Handle menu) override {
    std::lock_guard lock(mu_);
    steps_.push_back(menu == kMenu ? "destroy" : "destroy other");
  }
  ScreenPoint cursorPos() override {
    std::lock_guard lock(mu_);
    steps_.push_back("cursor");
    return cursor;
  }
  void setForeground(Handle window) override {
    std::lock_guard lock(mu_);
    steps_.push_back(window == kWindow ? "foreground" : "foreground other");
  }
  uint32_t trackPopupMenu(Handle menu, uint32_t flags, ScreenPoint at, Handle window) override {
    std::lock_guard lock(mu_);
    steps_.push_back("track");
    trackFlags = flags;
    trackedAt = at;
    // The empty message of showMenu must come after the menu has closed.
    postsBeforeTrack = posted_.size();
    return menuChoice;
  }

  // A window that exists but whose thread does not read its messages.
  void openStalledWindow() {
    std::lock_guard lock(mu_);
    alive_ = true;
  }
  bool alive() {
    std::lock_guard lock(mu_);
    return alive_;
  }
  // Waits (up to 20 s) until every posted message has been handled and the
  // window thread waits for the next one.
  bool waitIdle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return queue_.empty() && !busy_ && waiting_; });
  }

  // Snapshots of the records.
  std::vector<IconCall> iconCalls() {
    std::lock_guard lock(mu_);
    return icons_;
  }
  std::vector<Message> posts() {
    std::lock_guard lock(mu_);
    return posted_;
  }
  std::vector<Message> defaults() {
    std::lock_guard lock(mu_);
    return defaulted_;
  }
  // What the window procedure returned, by message, in order.
  std::vector<std::pair<uint32_t, intptr_t>> results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  std::vector<MenuItem> menuItems() {
    std::lock_guard lock(mu_);
    return menu_;
  }
  std::vector<std::string> menuSteps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  void clearRecords() {
    std::lock_guard lock(mu_);
    icons_.clear();
    posted_.clear();
    defaulted_.clear();
    menu_.clear();
    steps_.clear();
    results_.clear();
  }

  // Written by the calls; read after waitIdle or after the tray has ended.
  std::u16string registeredName;
  std::u16string className;
  Handle classIcon = 0;
  int destroyed = 0;
  uint32_t trackFlags = 0;
  ScreenPoint trackedAt;
  size_t postsBeforeTrack = 0;
  std::thread::id windowThread;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool quit_ = false;
  bool busy_ = false;
  bool waiting_ = false;  // the window thread is blocked in nextMessage
  bool alive_ = false;
  WindowProcedure* proc_ = nullptr;  // of the window created last
  std::vector<IconCall> icons_;
  std::vector<Message> posted_;
  std::vector<Message> defaulted_;
  std::vector<std::pair<uint32_t, intptr_t>> results_;
  std::vector<MenuItem> menu_;
  std::vector<std::string> steps_;
};

// The visible text of a fixed UTF-16 array.
template <size_t N>
std::string shown(const char16_t (&a)[N]) {
  size_t n = 0;
  while (n < N && a[n] != 0) n++;
  return utf16ToUtf8(std::u16string_view(a, n));
}

}  // namespace brantel::testing
