#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace brantel
