#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"

namespace brantel {
namespace {

// The system's message for err, as "op path: message".
Status posixError(const char* op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + strerror(err);
  if (err == ENOENT) return Status::NotFound(text);
  return Status::Error(text);
}

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

void fillInfo(const struct stat& st, FileInfo* info) {
  info->isDir = S_ISDIR(st.st_mode);
  info->isRegular = S_ISREG(st.st_mode);
  info->size = static_cast<int64_t>(st.st_size);
  info->modifiedNs = mtimeNanos(st);
}

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(const char* data, size_t size, size_t* written) override {
    *written = 0;
    while (*written < size) {
      ssize_t n = ::write(fd_, data + *written, size - *written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return posixError("write", path_, errno);
      }
      if (n == 0) return Status::Error("short write");
      *written += static_cast<size_t>(n);
    }
    return Status();
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return posixError("sync", path_, errno);
    return Status();
  }

  Status close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return posixError("close", path_, errno);
    return Status();
  }

 private:
  std::string path_;
  int fd_;
};

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  Status read(char* buf, size_t size, size_t* got) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        *got = 0;
        return posixError("read", path_, errno);
      }
      *got = static_cast<size_t>(n);
      return Status();
    }
  }

 private:
  std::string path_;
  int fd_;
};

class PosixEnv : public Env {
 public:
  Status newWritableFile(const std::string& path, WriteMode mode, int perm,
                         std::unique_ptr<WritableFile>* out) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    switch (mode) {
      case WriteMode::kTruncate:
        flags |= O_TRUNC;
        break;
      case WriteMode::kExclusive:
        flags |= O_EXCL;
        break;
      case WriteMode::kAppend:
        flags |= O_APPEND;
        break;
    }
    int fd = ::open(path.c_str(), flags, perm);
    if (fd < 0) return posixError("open", path, errno);
    // The mode is the owner's choice, not the umask's.
    if (mode != WriteMode::kAppend) ::fchmod(fd, static_cast<mode_t>(perm));
    *out = std::make_unique<PosixWritableFile>(path, fd);
    return Status();
  }

  Status newReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return posixError("open", path, errno);
    *out = std::make_unique<PosixReadableFile>(path, fd);
    return Status();
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return posixError("rename", from, errno);
    return Status();
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return posixError("remove", path, errno);
    return Status();
  }

  Status createDirs(const std::string& path, int perm) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Status();
      return Status::Error("mkdir " + path + ": not a directory");
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      Status s = createDirs(path.substr(0, slash), perm);
      if (!s.ok()) return s;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
      int err = errno;
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
      return posixError("mkdir", path, err);
    }
    ::chmod(path.c_str(), static_cast<mode_t>(perm));
    return Status();
  }

  Status stat(const std::string& path, FileInfo* info) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
    fillInfo(st, info);
    return Status();
  }

  Status listDir(const std::string& dir, const std::function<bool(const std::string&)>& wantInfo,
                 std::vector<DirEntry>* out) override {
    out->clear();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return posixError("open", dir, errno);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      ::close(fd);
      return posixError("open", dir, err);
    }
    Status result;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) result = posixError("readdirent", dir, errno);
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      DirEntry entry;
      entry.name = name;
      unsigned char type = e->d_type;
      struct stat st;
      bool haveStat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          result = posixError("lstat", dir + "/" + entry.name, errno);
          break;
        }
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      entry.kind = type == DT_DIR   ? EntryKind::kDirectory
                   : type == DT_REG ? EntryKind::kRegular
                                    : EntryKind::kOther;
      if (entry.kind == EntryKind::kRegular && wantInfo && wantInfo(entry.name)) {
        if (!haveStat && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone since it was listed
          result = posixError("lstat", dir + "/" + entry.name, errno);
          break;
        }
        if (!S_ISREG(st.st_mode)) continue;  // replaced by something else meanwhile
        fillInfo(st, &entry.info);
        entry.hasInfo = true;
      }
      out->push_back(std::move(entry));
    }
    ::closedir(d);
    return result;
  }

  Status probeDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return posixError("open", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return posixError("stat", path, err);
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Status::Error("not a directory");
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      ::close(fd);
      return posixError("readdirent", path, err);
    }
    errno = 0;
    Status s;
    if (::readdir(d) == nullptr && errno != 0) s = posixError("readdirent", path, errno);
    ::closedir(d);
    return s;
  }
};

}  // namespace

Env* Env::Default() {
  static PosixEnv env;
  return &env;
}

}  // namespace brantel
