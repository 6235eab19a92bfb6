#pragma once
// The tray's hidden window, its message handling and the entry points that
// reach it from other threads. Written against TrayShell, so it runs the same
// on Windows and against a stand-in in tests.
//
// Thread rules: the window thread is the thread that calls runWindow; it alone
// touches trayIcon, trayTaskbar, the icon handles and the shell's window and
// menu calls. Other threads reach it only through trayRefresh, trayNotify and
// stopTray, which read trayWindow atomically and post a message.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/queue.h"
#include "core/records.h"
#include "platform/clock.h"
#include "platform/status.h"
#include "tray/shell.h"
#include "tray/tray.h"

namespace brantel {

// Handle of the hidden window; 0 before it exists and from the moment it is
// destroyed. Written only by the window thread.
extern std::atomic<Handle> trayWindow;
// Notifications on their way to the window thread: 256 entries, filled only by
// trayNotify without waiting, emptied only by the window thread.
extern BoundedQueue<Signal> trayQueue;
// Unix time in nanoseconds of the last accepted open request; 0 at start.
extern std::atomic<int64_t> trayLastOpen;

// Window thread only.
extern uint32_t trayTaskbar;  // the "TaskbarCreated" message; 0 if unregistered
extern IconData trayIcon;     // the icon as the shell knows it
extern Handle iconIdle, iconRunning, iconError;

// The hooks, written by runWindow before the window exists and only read
// afterwards.
extern std::function<void()> trayOpen, trayErrors, trayQuit;
extern std::function<Stats()> trayStats;
extern std::function<std::string()> trayLanguage;

// The whole tray on the calling thread, through trayShell(): stores the hooks,
// creates the window, adds the icon and runs the message loop until the window
// is destroyed. Puts exactly one value on ready: ok once the icon is shown,
// else "window class: ...", "tray window: ..." or "tray icon unavailable".
void runWindow(TrayHooks hooks, BoundedQueue<Status>& ready);

// Adds trayIcon to the notification area and switches it to version 4.
// Returns whether the add succeeded. Window thread.
bool reAdd();
// The window procedure of the tray's class. Window thread.
intptr_t windowProc(Handle hwnd, uint32_t msg, uintptr_t w, intptr_t l);
// Tooltip with the counts and the state icon. Window thread.
void updateIcon();
// One balloon for s, unless s.Notify is false; trayIcon is not changed.
// Window thread.
void popup(const Signal& s);
// Builds, shows and acts on the context menu. Window thread.
void showMenu(Handle hwnd);
// Acts on a menu command: open (throttled), exit or errors; others nothing.
void runCommand(uint32_t command);

// Starts trayOpen on a task of its own unless an open request was accepted
// less than 700 ms before by the tray clock. Any thread.
void requestOpen();
// The throttle behind requestOpen: accepts now unless the last accepted
// request is less than 700 ms before it (a clock set back refuses until it
// has passed last by 700 ms); records now in last on acceptance. Safe for
// concurrent callers: of two at the same instant, one is accepted.
bool acceptOpen(std::atomic<int64_t>& last, int64_t now);

// Runs f on a new detached task, never on the calling thread.
void startTask(std::function<void()> f);

// Seams for tests; each set before the tray starts. nullptr (or an empty
// starter) restores the default: platformShell(), Clock::Real(), detached
// threads.
TrayShell& trayShell();
void setTrayShell(TrayShell* shell);
void setTrayClock(Clock* clock);
using TaskStarter = std::function<void(std::function<void()>)>;
void setTaskStarter(TaskStarter starter);

}  // namespace brantel
