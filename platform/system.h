#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace brantel {

// Fills buf with bytes from the system's cryptographically secure random
// source. Ends the process at once if the source fails.
void secureRandom(void* buf, size_t size);

// A moment broken down in the local time zone.
struct LocalTime {
  int year = 1970, month = 1, day = 1;  // month 1-12
  int hour = 0, minute = 0, second = 0;
  int offsetSeconds = 0;  // east of UTC
};
LocalTime localTime(int64_t unixSeconds);

// The value of an environment variable as UTF-8, empty when unset.
std::string getEnv(const char* name);

// Sets an environment variable of this process; an empty value removes it.
void setEnv(const char* name, const std::string& value);

// This machine's name on the network, or empty when the system gives none.
std::string hostName();
// The per-user configuration folder, or empty when the platform names none.
std::string userConfigDir();

// Asks the system to open url in the user's default browser, without a shell
// and without waiting. The launcher is named by its full path in the system
// folder where the system has one (Windows: rundll32.exe), and is given no
// handle or descriptor of this process; on POSIX it starts with the limit of
// open files that this process started with. The error reports only a
// failure to start the launcher.
Status openBrowser(const std::string& url);

// Whether the system's own comparison of names without letter case finds a
// and b equal (CompareStringOrdinal on Windows, as its file systems compare
// names); elsewhere, where names have case, the program's own rule
// (platform/case_fold.h). Lets tests hold that rule against Windows.
bool systemNamesEqual(std::string_view a, std::string_view b);

// Raises the limit of files that this process may have open (sockets
// included) to the highest one the system lets it set. Returns the limit in
// force afterwards, or 0 where there is none that matters (Windows).
size_t raiseOpenFileLimit();

// Keeps the process from loading libraries out of its working folder, or
// finding programs there, where the system would look there by default
// (Windows); nothing elsewhere. Called first thing.
void restrictSearchPaths();

// Writes text to the process's standard error.
void writeStderr(const std::string& text);

// Who holds the listener that takes connections to 127.0.0.1:port.
enum class PortHolder {
  kNone,     // nothing listens there
  kUser,     // a process of the user this process runs as
  kOther,    // another user's process
  kUnknown,  // a listener whose owner the system does not tell this process
};
struct PortListener {
  PortHolder holder = PortHolder::kNone;
  // For kOther and kUnknown: what is known of the owner, as words that follow
  // an error message's ": ".
  std::string detail;
};
// Looks the listener up in the system's table of listening sockets: one on
// 127.0.0.1, on every IPv4 address, or on every IPv6 address that also takes
// IPv4 (Linux: the owner's uid in /proc/net/tcp and tcp6; Windows: the
// owning process's user, from GetExtendedTcpTable).
PortListener portListener(int port);

// Who may change a file or folder. A final link is followed when
// followLinks is set, and is itself described otherwise.
struct PathOwnership {
  bool exists = false;  // false, without an error, when there is nothing at path
  bool isLink = false;  // a symbolic link, junction or other reparse point
  // Owned by the user this process runs as. On Windows also the owners that
  // the system gives to what an elevated process of the user creates (the
  // Administrators group), and LocalSystem: both may change the user's
  // files anyway.
  bool ownedByUser = false;
  // POSIX: the group or others may write it. Windows: not examined (the
  // access list stays the owner's to set).
  bool writableByOthers = false;
  std::string owner;  // the owner in words, for messages
};
Status pathOwnership(const std::string& path, bool followLinks, PathOwnership* out);

// Makes the system's requests to end the process (POSIX: SIGTERM, SIGINT
// and SIGHUP; Windows: Ctrl+C and Ctrl+Break of a console) call onStop
// instead of ending it at once. POSIX: blocks them in the calling thread,
// and so in every thread it starts afterwards, and starts one thread that
// takes them one by one and calls onStop for each, so that none of them
// ends the process half-way through its shutdown; call it before any other
// thread starts. Called once per process.
void routeStopSignals(std::function<void()> onStop);

}  // namespace brantel
