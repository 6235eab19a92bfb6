/*
 * Takes the data folder's lock, waiting for an instance that still holds it, and tells whether
 * some process holds the lock. lockDataFolder retries acquire every 100 ms until a deadline read
 * from the given Clock, while lockHeld asks by trying to take the lock itself.
 */
#include "app/instance_lock.h"

#include <algorithm>

#include "core/data_folder.h"
#include "platform/env.h"

namespace brantel {

Status lockDataFolder(const std::string& dir, Clock* clock, std::chrono::milliseconds wait,
                      std::unique_ptr<FileLock>* out) {
  Status s = Env::Default()->createDirs(dir, kPrivateDir);
  if (!s.ok()) return s;
  const std::string path = dataFilePath(dir, DataFile::kLock);
  const SteadyPoint deadline = clock->steadyNow() + wait;
  for (;;) {
    bool busy = false;
    s = FileLock::acquire(path, out, &busy);
    // Only a busy lock is retried; success and any other failure return at once.
    if (s.ok() || !busy) return s;
    // Another instance holds the folder: one that is ending lets go soon.
    const SteadyPoint now = clock->steadyNow();
    if (now >= deadline) {
      return Status::Error("data folder busy; close the previous instance: " + s.message());
    }
    // The last wait is cut to the deadline, so one more try falls exactly on it before the error.
    clock->waitUntil(std::min<SteadyPoint>(now + std::chrono::milliseconds(100), deadline),
                     std::stop_token());
  }
}

bool lockHeld(const std::string& lockPath) {
  FileInfo info;
  if (Env::Default()->stat(lockPath, &info).isNotFound()) return false;
  std::unique_ptr<FileLock> probe;
  bool busy = false;
  // A free lock is held only by probe, which is destroyed on return; an open failure is not busy
  // and counts as not held.
  FileLock::acquire(lockPath, &probe, &busy).ignore();
  return busy;
}

}  // namespace brantel
