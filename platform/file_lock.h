#pragma once

#include <memory>
#include <string>

#include "platform/status.h"

namespace brantel {

// An exclusive lock on a file, held from acquire() until the object is
// destroyed or the process ends, however it ends: the system releases it
// then. The lock binds processes, and also two FileLock objects of one
// process. The file itself is never removed, so that every process locks
// the same file.
class FileLock {
 public:
  virtual ~FileLock() = default;

  // Opens path (created owner-only when missing; its parent must exist) and
  // locks it without waiting. On success *out holds the lock. When another
  // holder has it, *busy is set and the error names path and the system's
  // reason; any other failure leaves *busy false. The open file is not
  // handed to processes that this one starts.
  static Status acquire(const std::string& path, std::unique_ptr<FileLock>* out, bool* busy);

 protected:
  FileLock() = default;
};

}  // namespace brantel
