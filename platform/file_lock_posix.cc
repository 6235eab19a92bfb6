#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/file_lock.h"

namespace brantel {

namespace {

class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  // Closing the descriptor releases the lock.
  ~PosixFileLock() override { ::close(fd_); }

 private:
  const int fd_;
};

Status lockError(const std::string& path, int err) {
  return Status::Error("lock " + path + ": " + strerror(err));
}

}  // namespace

Status FileLock::acquire(const std::string& path, std::unique_ptr<FileLock>* out, bool* busy) {
  *busy = false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lockError(path, errno);
  // flock locks belong to the open file, so a second open in this process
  // conflicts as another process would, and the lock ends with the process.
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    *busy = err == EWOULDBLOCK;
    return lockError(path, err);
  }
  out->reset(new PosixFileLock(fd));
  return Status();
}

}  // namespace brantel
