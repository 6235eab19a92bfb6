#include <dirent.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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

FileId idOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A folder's identity with its birth time, where the file system keeps one;
// path relative to dirfd (empty: dirfd itself), links followed.
Status folderIdentity(int dirfd, const char* path, const std::string& shown, FileId* out) {
  struct statx stx;
  const int flags = path[0] == 0 ? AT_EMPTY_PATH : 0;
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) {
    return posixError("stat", shown, errno);
  }
  if (!S_ISDIR(stx.stx_mode)) return Status::Error("stat " + shown + ": not a directory");
  out->device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out->inode = stx.stx_ino;
  out->birth =
      (stx.stx_mask & STATX_BTIME) != 0
          ? static_cast<int64_t>(stx.stx_btime.tv_sec) * 1000000000LL + stx.stx_btime.tv_nsec
          : 0;
  return Status();
}

void fillInfo(const struct stat& st, FileInfo* info) {
  info->isDir = S_ISDIR(st.st_mode);
  info->isRegular = S_ISREG(st.st_mode);
  info->size = static_cast<int64_t>(st.st_size);
  info->modifiedNs = mtimeNanos(st);
  info->id = idOf(st);
  info->allocated = static_cast<int64_t>(st.st_blocks) * 512;
}

// A link met where the program does not follow links: O_NOFOLLOW reports it
// as ELOOP, which reads like a cycle of links; this says what happened.
Status linkRefused(const std::string& path) {
  return Status::Error("open " + path + ": is a link, which is not followed");
}

// File systems kept on this machine's own disks or in its memory, by the
// magic number statfs gives. Anything else counts as remote: NFS, SMB,
// 9p, Ceph, and file systems in user space, which may be anywhere (sshfs).
bool localFileSystem(uint64_t type) {
  switch (type & 0xffffffffu) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
    case 0x4D44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x7366746E:  // NTFS (ntfs3)
    case 0x3153464A:  // JFS
    case 0x52654973:  // ReiserFS
      return true;
    default:
      return false;
  }
}

// The process's umask. umask() cannot be read without setting it, which
// would race with other threads creating files; the kernel shows it.
mode_t processUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  // Kernels before 4.7 do not show it: set and put back, once.
  static const mode_t once = [] {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return once;
}

// The POSIX ACL extended attributes (system.posix_acl_access and _default):
// a version word, then entries of tag, permission bits and id, little-endian.
constexpr size_t kAclHeader = 4;
constexpr size_t kAclEntry = 8;
constexpr uint32_t kAclVersion = 2;
enum AclTag : uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};

// The default ACL of the folder dirfd; false where it has none or the file
// system keeps no ACLs.
bool defaultAcl(int dirfd, std::string* acl) {
  for (int tries = 0; tries < 3; tries++) {
    ssize_t n = ::fgetxattr(dirfd, "system.posix_acl_default", nullptr, 0);
    if (n <= 0) return false;
    acl->resize(static_cast<size_t>(n));
    n = ::fgetxattr(dirfd, "system.posix_acl_default", acl->data(), acl->size());
    if (n >= 0) {
      acl->resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
  return false;
}

// Turns a folder's default ACL into the access ACL of a file created in it
// with mode 0666, as the kernel does (the owner's, the group class's and
// others' entries keep only the bits that mode has), and gives the file's
// matching mode bits; *extended tells whether it holds more than the mode
// does (a mask, named users or groups). False for an ACL that is malformed.
bool aclOfNewFile(std::string* acl, mode_t* mode, bool* extended) {
  constexpr uint16_t kCreated = 06;  // the rw- of 0666, for each class
  if (acl->size() < kAclHeader || (acl->size() - kAclHeader) % kAclEntry != 0) return false;
  uint32_t version;
  memcpy(&version, acl->data(), 4);
  if (le32toh(version) != kAclVersion) return false;
  uint16_t user = 0, group = 0, other = 0;
  char* groupClass = nullptr;  // the mask entry, or the owning group's
  *extended = false;
  for (size_t at = kAclHeader; at < acl->size(); at += kAclEntry) {
    char* entry = acl->data() + at;
    uint16_t tag, perm;
    memcpy(&tag, entry, 2);
    memcpy(&perm, entry + 2, 2);
    tag = le16toh(tag);
    perm = le16toh(perm);
    switch (tag) {
      case kUserObj:
        perm &= kCreated;
        user = perm;
        break;
      case kOther:
        perm &= kCreated;
        other = perm;
        break;
      case kMask:
        groupClass = entry;
        *extended = true;
        break;
      case kGroupObj:
        if (groupClass == nullptr) groupClass = entry;
        break;
      case kUser:
      case kGroup:
        *extended = true;
        break;
      default:
        return false;
    }
    perm = htole16(perm);
    memcpy(entry + 2, &perm, 2);
  }
  if (groupClass == nullptr) return false;
  memcpy(&group, groupClass + 2, 2);
  group = le16toh(group) & kCreated;
  const uint16_t stored = htole16(group);
  memcpy(groupClass + 2, &stored, 2);
  *mode = static_cast<mode_t>(user << 6 | group << 3 | other);
  return true;
}

std::string inFolder(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  Status info(FileInfo* out) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return posixError("stat", path_, errno);
    fillInfo(st, out);
    return Status();
  }

  Status read(char* buf, size_t size, size_t* got) override {
    return retried([&] { return ::read(fd_, buf, size); }, got);
  }

  int fd() const { return fd_; }
  Status seek(int64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return posixError("seek", path_, errno);
    }
    return Status();
  }

  Status readAt(int64_t offset, char* buf, size_t size, size_t* got) override {
    return retried([&] { return ::pread(fd_, buf, size, static_cast<off_t>(offset)); }, got);
  }

  bool local() const override {
    struct statfs fs;
    return ::fstatfs(fd_, &fs) == 0 && localFileSystem(static_cast<uint64_t>(fs.f_type));
  }

  // What lies at the read position: a hole (*hole) or data, running for
  // *length bytes (0 at the end of the file). A file system that does not
  // tell holes apart gives data to the end. Keeps the read position.
  Status span(bool* hole, int64_t* length) {
    *hole = false;
    *length = 0;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st;
    if (at < 0 || ::fstat(fd_, &st) != 0) return posixError("seek", path_, errno);
    if (st.st_size <= at) return Status();
    *length = st.st_size - at;
    const off_t data = ::lseek(fd_, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO: no data after the position, the rest is a hole. Anything else
      // says that the system does not know holes here.
      *hole = errno == ENXIO;
    } else if (data > at) {
      *hole = true;
      *length = std::min<int64_t>(*length, data - at);
    } else {
      const off_t end = ::lseek(fd_, at, SEEK_HOLE);
      if (end > at) *length = std::min<int64_t>(*length, end - at);
    }
    if (::lseek(fd_, at, SEEK_SET) < 0) return posixError("seek", path_, errno);
    return Status();
  }

 private:
  // Calls a read until a signal no longer interrupts it.
  template <typename Read>
  Status retried(Read call, size_t* got) {
    for (;;) {
      ssize_t n = call();
      if (n < 0) {
        if (errno == EINTR) continue;
        *got = 0;
        return posixError("read", path_, errno);
      }
      *got = static_cast<size_t>(n);
      return Status();
    }
  }

  std::string path_;
  int fd_;
};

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
    wrote(size);
    return Status();
  }

  Status copyFrom(ReadableFile& src, size_t size, size_t* copied) override {
    *copied = 0;
#if defined(__linux__)
    auto* from = dynamic_cast<PosixReadableFile*>(&src);
    if (from == nullptr) return WritableFile::copyFrom(src, size, copied);
    // A hole stays a hole. The system's copy fills holes with zeros between
    // two file systems, so that a sparse file would take its whole size at
    // the destination; and it is given only the data that follows.
    bool hole = false;
    int64_t span = 0;
    Status s = from->span(&hole, &span);
    if (!s.ok()) return Status::Unsupported(s.message());
    if (span > 0) size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), span));
    if (hole) {
      if (::lseek(from->fd(), static_cast<off_t>(size), SEEK_CUR) < 0) {
        return Status::Unsupported(posixError("seek", path_, errno).message());
      }
      s = writeZeros(size, copied);
      if (!s.ok()) ::lseek(from->fd(), -static_cast<off_t>(size), SEEK_CUR);
      return s;
    }
    for (;;) {
      ssize_t n = ::copy_file_range(from->fd(), nullptr, fd_, nullptr, size, 0);
      if (n >= 0) {
        *copied = static_cast<size_t>(n);
        wrote(*copied);
        return Status();
      }
      const int err = errno;
      if (err == EINTR) continue;
      // The destination is full: the same failure a write would meet.
      if (err == ENOSPC || err == EDQUOT || err == EFBIG) return posixError("write", path_, err);
      // Anything else (another file system, an older kernel, an error that
      // may lie on either side) is left to read and write, which tell
      // which file failed.
      return Status::Unsupported(posixError("copy", path_, err).message());
    }
#else
    return WritableFile::copyFrom(src, size, copied);
#endif
  }

  Status writeZeros(size_t size, size_t* written) override {
    *written = 0;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st;
    if (at < 0 || ::fstat(fd_, &st) != 0) return posixError("write", path_, errno);
    // Only a file written to its end grows by a hole; zeros inside it are
    // written.
    if (st.st_size > at) return WritableFile::writeZeros(size, written);
    const off_t end = at + static_cast<off_t>(size);
    if (::ftruncate(fd_, end) != 0) return posixError("write", path_, errno);
    if (::lseek(fd_, end, SEEK_SET) < 0) return posixError("write", path_, errno);
    *written = size;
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
  // A large file starts on its way to the disk while it is still being
  // written, so that the flush at its end finds little left to do and the
  // disk works while the copy reads and hashes. Only a hint: a failure of
  // the disk is met by sync.
  void wrote(size_t n) {
    constexpr int64_t kAhead = 8 << 20;
    written_ += static_cast<int64_t>(n);
#if defined(__linux__)
    if (written_ - started_ >= kAhead) {
      ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
#endif
  }

  std::string path_;
  int fd_;
  int64_t written_ = 0;  // bytes written through this object
  int64_t started_ = 0;  // bytes below which writing to the disk was started
};

// Opens a regular file for reading through its folder: never through a link,
// never waiting on a pipe, and checked on the descriptor itself.
Status openRegularAt(int dirfd, const std::string& name, const std::string& path,
                     std::unique_ptr<ReadableFile>* out, FileInfo* info) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return linkRefused(path);
    return posixError("open", path, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return posixError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Error("open " + path + ": not a regular file");
  }
  // Reads of a regular file never wait anyway; cleared for good measure.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fillInfo(st, info);
  *out = std::make_unique<PosixReadableFile>(path, fd);
  return Status();
}

class PosixFolder : public Folder {
 public:
  PosixFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixFolder() override { ::close(fd_); }

  const std::string& path() const override { return path_; }

  Status stat(const std::string& name, FileInfo* info) override {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return posixError("lstat", inFolder(path_, name), errno);
    }
    fillInfo(st, info);
    return Status();
  }

  Status openRead(const std::string& name, std::unique_ptr<ReadableFile>* out,
                  FileInfo* info) override {
    return openRegularAt(fd_, name, inFolder(path_, name), out, info);
  }

  Status createFile(const std::string& name, int perm,
                    std::unique_ptr<WritableFile>* out) override {
    const std::string path = inFolder(path_, name);
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(perm));
    if (fd < 0) return posixError("open", path, errno);
    ::fchmod(fd, static_cast<mode_t>(perm));
    *out = std::make_unique<PosixWritableFile>(path, fd);
    return Status();
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
      return posixError("rename", inFolder(path_, from), errno);
    }
    return Status();
  }

  Status remove(const std::string& name) override {
    if (::unlinkat(fd_, name.c_str(), 0) != 0) {
      return posixError("remove", inFolder(path_, name), errno);
    }
    return Status();
  }

  Status freeSpace(int64_t* bytes) override {
    *bytes = 0;
    struct statvfs vfs;
    if (::fstatvfs(fd_, &vfs) != 0) return posixError("statfs", path_, errno);
    *bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    return Status();
  }

  Status grantNewFileRights(const std::string& name) override {
    const std::string path = inFolder(path_, name);
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return posixError("chmod", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Status::Error("chmod " + path + ": not a regular file");
    }
    std::string acl;
    mode_t mode = 0666 & ~processUmask();
    bool extended = false;
    int err = 0;
    // A default ACL takes the umask's place.
    if (defaultAcl(fd_, &acl) && aclOfNewFile(&acl, &mode, &extended) && extended) {
      // The access ACL sets the mode bits with it.
      if (::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) err = errno;
    } else if (::fchmod(fd, mode) != 0) {
      err = errno;
    }
    ::close(fd);
    // A file system without modes (FAT, some shares) refuses them; its files
    // are as readable as it makes them.
    if (err == 0 || err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) return Status();
    return posixError("chmod", path, err);
  }

 private:
  const std::string path_;
  const int fd_;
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
    if (errno != ENOENT) return posixError("mkdir", path, errno);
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
          entry.error = posixError("lstat", inFolder(dir, entry.name), errno).message();
          out->push_back(std::move(entry));
          continue;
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
          entry.error = posixError("lstat", inFolder(dir, entry.name), errno).message();
          out->push_back(std::move(entry));
          continue;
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

  Status openFolder(const std::string& root, const std::string& rel, bool create, int perm,
                    std::unique_ptr<Folder>* out, FileId* rootId) override {
    // The root is followed: a Job's folders may well be links to shares.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return posixError("open", root, errno);
    if (rootId != nullptr) {
      Status s = folderIdentity(fd, "", root, rootId);
      if (!s.ok()) {
        ::close(fd);
        return s;
      }
    }
    std::string path = root;
    size_t start = 0;
    while (start < rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      const std::string elem = rel.substr(start, slash - start);
      start = slash + 1;
      if (elem.empty() || elem == ".") continue;
      path = inFolder(path, elem);
      if (elem == "..") {
        ::close(fd);
        return Status::Error("open " + path + ": leads out of " + root);
      }
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int next = ::openat(fd, elem.c_str(), flags);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(fd, elem.c_str(), static_cast<mode_t>(perm)) == 0) {
          // The mode is the program's choice, not the umask's.
          ::fchmodat(fd, elem.c_str(), static_cast<mode_t>(perm), 0);
        } else if (errno != EEXIST) {
          int err = errno;
          ::close(fd);
          return posixError("mkdir", path, err);
        }
        next = ::openat(fd, elem.c_str(), flags);
      }
      if (next < 0) {
        int err = errno;
        // With O_DIRECTORY a link is reported as "not a directory".
        struct stat st;
        bool link = (err == ELOOP || err == ENOTDIR) &&
                    ::fstatat(fd, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode);
        ::close(fd);
        if (link) return linkRefused(path);
        return posixError("open", path, err);
      }
      ::close(fd);
      fd = next;
    }
    *out = std::make_unique<PosixFolder>(path, fd);
    return Status();
  }

  Status folderId(const std::string& path, FileId* out) override {
    return folderIdentity(AT_FDCWD, path.c_str(), path, out);
  }

  Status realPath(const std::string& path, std::string* out) override {
    // Resolve the longest part that exists; append what does not exist yet.
    std::string head = path;
    std::string tail;
    for (;;) {
      char* real = ::realpath(head.c_str(), nullptr);
      if (real != nullptr) {
        *out = real;
        ::free(real);
        if (!tail.empty()) *out = inFolder(*out == "/" ? "" : *out, tail);
        return Status();
      }
      int err = errno;
      size_t slash = head.find_last_of('/');
      if ((err != ENOENT && err != ENOTDIR) || slash == std::string::npos || head == "/") {
        return posixError("realpath", path, err);
      }
      std::string last = head.substr(slash + 1);
      tail = tail.empty() ? last : last + "/" + tail;
      head = slash == 0 ? "/" : head.substr(0, slash);
    }
  }

  Status probeDir(const std::string& path) override {
    // Without waiting: a pipe given as a folder is refused, not waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
