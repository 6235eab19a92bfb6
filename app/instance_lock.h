#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/status.h"

namespace brantel {

// How long a start waits for an instance that is still ending on the same
// data folder.
inline constexpr std::chrono::seconds kLockWait{10};

// Creates the data folder dir when missing and takes its lock
// ("instance.lock"), which only one process holds at a time. While another
// holds it, tries again every 100 ms for up to wait (by clock); then fails
// with "data folder busy; close the previous instance: " and the lock's
// error.
Status lockDataFolder(const std::string& dir, Clock* clock, std::chrono::milliseconds wait,
                      std::unique_ptr<FileLock>* out);

// Whether a process holds the lock of the data folder at lockPath ("the
// data folder's instance.lock"): an instance holds it for its whole life,
// and the system lets go of it only when the process has ended. A missing
// lock file, or one that cannot be opened, is held by none.
bool lockHeld(const std::string& lockPath);

}  // namespace brantel
