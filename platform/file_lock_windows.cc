#include "platform/file_lock.h"
#include "platform/windows_text.h"

namespace brantel {

namespace {

class WindowsFileLock : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE h) : h_(h) {}
  // Closing the handle releases the lock.
  ~WindowsFileLock() override { CloseHandle(h_); }

 private:
  const HANDLE h_;
};

Status lockError(const std::string& path, DWORD err) {
  return Status::Error("lock " + path + ": " + systemMessage(err));
}

}  // namespace

Status FileLock::acquire(const std::string& path, std::unique_ptr<FileLock>* out, bool* busy) {
  *busy = false;
  // Shared for reading and writing, so that another process can open the
  // file and find the lock taken, rather than failing to open it.
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lockError(path, GetLastError());
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    *busy = err == ERROR_LOCK_VIOLATION;
    return lockError(path, err);
  }
  out->reset(new WindowsFileLock(h));
  return Status();
}

}  // namespace brantel
