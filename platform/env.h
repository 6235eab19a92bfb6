#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_id.h"
#include "platform/status.h"

namespace brantel {

// Details of one file system entry, as seen without following links.
struct FileInfo {
  bool isDir = false;
  bool isRegular = false;  // false for links, junctions, devices, pipes, sockets
  int64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since 1970-01-01 UTC
  FileId id;
  // Bytes the file's data takes on its disk: less than size for a sparse
  // file, whose holes take none. -1 where the system does not say.
  int64_t allocated = -1;
};

enum class EntryKind { kDirectory, kRegular, kOther };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  bool hasInfo = false;  // info is filled (listDir was asked for it)
  FileInfo info;
  // Why the details could not be read, when they could not; the entry is
  // listed all the same, so that one bad entry does not hide the others.
  std::string error;
};

class ReadableFile;

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data unless an error stops it; *written is what reached the
  // file. A write that stops early without an error reports "short write".
  virtual Status write(const char* data, size_t size, size_t* written) = 0;
  // Copies up to size bytes from src, from its position, to this file's
  // position inside the system, without passing them through the process (a
  // file server may copy them on its side); both positions move on by
  // *copied, which is 0 at the end of src. An Unsupported Status says that
  // the system will not copy between these two files (another file system,
  // an older kernel, a file of another kind): that call copied nothing, and
  // read and write go on from the same positions. A destination that cannot
  // take the bytes (a full disk) fails as write fails.
  virtual Status copyFrom(ReadableFile& src, size_t size, size_t* copied) {
    *copied = 0;
    return Status::Unsupported("no copy inside the system");
  }
  // Moves on by size bytes that read back as zeros, leaving a hole where the
  // file system keeps holes (so that they take no room on the disk) and
  // writing the zeros elsewhere. The file reaches its new end even when
  // nothing is written after it. *written as for write.
  virtual Status writeZeros(size_t size, size_t* written);
  // Flushes the file's data to stable storage.
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to size bytes; *got is 0 at the end of the file.
  virtual Status read(char* buf, size_t size, size_t* got) = 0;
  // Details of the open file itself, whatever its name points at now.
  virtual Status info(FileInfo* out) = 0;
  // Moves the read position to offset bytes from the start.
  virtual Status seek(int64_t offset) {
    (void)offset;
    return Status::Error("seek: not supported");
  }
  // Reads up to size bytes from offset without using or moving the read
  // position, so that one thread may call it while another reads or copies
  // from the position; *got is 0 at the end of the file. Unsupported where
  // the system has no such read.
  virtual Status readAt(int64_t offset, char* buf, size_t size, size_t* got) {
    (void)offset;
    (void)buf;
    (void)size;
    *got = 0;
    return Status::Unsupported("no positioned read");
  }
  // Whether the file lies on a disk of this machine, so that reading its
  // bytes a second time costs no traffic to a file server and is mostly
  // served from memory. False for network shares, for file systems in user
  // space (which may be remote), and wherever the system does not say.
  virtual bool local() const { return false; }
};

// An open folder, reached without following any link below the folder it was
// opened from (Env::openFolder). Names are single path elements; nothing
// done through a Folder follows a link or leaves the folder, so another
// program swapping a link in while the folder is used cannot lead it
// elsewhere. Error texts name the full path.
class Folder {
 public:
  virtual ~Folder() = default;
  // The folder's path, as it was asked for.
  virtual const std::string& path() const = 0;
  // Details of an entry, without following a link.
  virtual Status stat(const std::string& name, FileInfo* info) = 0;
  // Opens a regular file for reading, without following a link and without
  // waiting (a pipe or a device is refused, never waited for); *info gets the
  // details of the file that was opened. Where files are locked (Windows),
  // writers are shut out while it is open, and a file that another program
  // has open for writing or deleting gives a Busy Status: it is still being
  // written. POSIX systems have no such lock.
  virtual Status openRead(const std::string& name, std::unique_ptr<ReadableFile>* out,
                          FileInfo* info) = 0;
  // Creates a file that does not exist yet, write-only, with mode perm.
  virtual Status createFile(const std::string& name, int perm,
                            std::unique_ptr<WritableFile>* out) = 0;
  // Renames an entry within the folder, replacing an existing file at to.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& name) = 0;
  // Bytes that files in this folder may still take on its file system, as
  // the system reports them to the program's account. Unsupported where the
  // system does not say.
  virtual Status freeSpace(int64_t* bytes) {
    *bytes = 0;
    return Status::Unsupported("free space unknown");
  }
  // Gives the file name the access rights that the system gives a file newly
  // created in this folder, whatever mode it was created with: on POSIX
  // systems mode 0666 less the process's umask or, where the folder has a
  // default ACL, what that ACL gives a new file. A file system that keeps no
  // modes is left as it is. On Windows a file created here already has the
  // rights it inherits from the folder: nothing to do.
  virtual Status grantNewFileRights(const std::string& name) {
    (void)name;
    return Status();
  }
};

enum class WriteMode {
  kTruncate,   // create or truncate
  kExclusive,  // create; fails when the name exists
  kAppend,     // create when missing; every write goes to the end
};

// Owner-only modes, for perm below: the program's data files and folders, a
// copy's temporary file, the instance lock.
inline constexpr int kPrivateFile = 0600;
inline constexpr int kPrivateDir = 0700;

// The file system as the program uses it. Paths are UTF-8. Every file
// operation that can fail goes through here, so that tests can substitute an
// Env that fails a chosen step. Implementations are thread-safe.
class Env {
 public:
  virtual ~Env() = default;

  // The process-wide Env of this operating system.
  static Env* Default();

  // perm is a POSIX mode (0600, 0700, 0755). On Windows a file takes the
  // rights of its folder, and a folder that createDirs makes with a mode
  // without group and other bits gets an owner-only security descriptor.
  virtual Status newWritableFile(const std::string& path, WriteMode mode, int perm,
                                 std::unique_ptr<WritableFile>* out) = 0;
  virtual Status newReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) = 0;
  // Renames from to to, replacing an existing file at to in one step. Where
  // another program may hold either file for a moment (Windows), a refused
  // rename is tried again for about a second before it fails; a file still
  // held then gives a Busy Status.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Creates path and every missing parent with mode perm. An existing folder
  // is fine. Only missing folders are made: any other failure to look one up
  // (an unreachable share, a refused access) is the answer, and a root,
  // which is its own parent, is never made.
  virtual Status createDirs(const std::string& path, int perm) = 0;
  // Details of path without following a final link. A missing entry gives a
  // NotFound Status.
  virtual Status stat(const std::string& path, FileInfo* info) = 0;
  // Lists the entries of the folder dir (without "." and ".."). For every
  // regular file for which wantInfo returns true, fills its details; an entry
  // that vanished before its details were read is left out.
  virtual Status listDir(const std::string& dir,
                         const std::function<bool(const std::string& name)>& wantInfo,
                         std::vector<DirEntry>* out) = 0;
  // Opens path as a folder and reads one entry name from it: fails with the
  // system's error, or "not a directory" when path names something else
  // (a pipe too: it is never waited for).
  virtual Status probeDir(const std::string& path) = 0;
  // Opens the folder rel below root (rel empty or "." for root itself). root
  // may be a link, as a mounted share often is; below it no element is
  // followed when it is a link. With create, missing folders below root are
  // made with mode perm; root itself never is (a missing root may be a drive
  // or share that is not there). A missing element gives a NotFound Status.
  // *rootId (when given) gets the identity of the folder that root led to
  // as it was opened, so that the caller can tell it from another folder
  // put in its place.
  virtual Status openFolder(const std::string& root, const std::string& rel, bool create, int perm,
                            std::unique_ptr<Folder>* out, FileId* rootId = nullptr) = 0;
  // The identity of the folder that path leads to, links followed: device
  // and file number on POSIX, volume serial number and file index on
  // Windows. A missing path gives a NotFound Status; anything but a folder
  // gives "not a directory".
  virtual Status folderId(const std::string& path, FileId* out) = 0;
  // The path with every link resolved (the folder's real place); a path
  // whose end does not exist yet is resolved as far as it exists, and the
  // rest appended.
  virtual Status realPath(const std::string& path, std::string* out) = 0;

  // Reads a whole file. A missing file gives a NotFound Status. The string
  // is sized once from the file's length, with room for spare more bytes
  // (a parser's padding), so that a large file is not copied as it grows.
  Status readFile(const std::string& path, std::string* out, size_t spare = 0);
  // Opens path with mode, writes data, flushes it to stable storage and closes
  // it; returns the first error. *opened (when given) tells whether the file
  // was opened, so that nothing at all was written when it is false. With
  // removeOnFailure a file that was opened is removed again when a later
  // step fails.
  Status writeFileSynced(const std::string& path, WriteMode mode, int perm, std::string_view data,
                         bool removeOnFailure = false, bool* opened = nullptr);
};

// Forwards every call to another Env; tests derive from it to fail chosen steps.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Status newWritableFile(const std::string& path, WriteMode mode, int perm,
                         std::unique_ptr<WritableFile>* out) override {
    return target_->newWritableFile(path, mode, perm, out);
  }
  Status newReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    return target_->newReadableFile(path, out);
  }
  Status rename(const std::string& from, const std::string& to) override {
    return target_->rename(from, to);
  }
  Status remove(const std::string& path) override { return target_->remove(path); }
  Status createDirs(const std::string& path, int perm) override {
    return target_->createDirs(path, perm);
  }
  Status stat(const std::string& path, FileInfo* info) override {
    return target_->stat(path, info);
  }
  Status listDir(const std::string& dir, const std::function<bool(const std::string&)>& wantInfo,
                 std::vector<DirEntry>* out) override {
    return target_->listDir(dir, wantInfo, out);
  }
  Status probeDir(const std::string& path) override { return target_->probeDir(path); }
  Status openFolder(const std::string& root, const std::string& rel, bool create, int perm,
                    std::unique_ptr<Folder>* out, FileId* rootId = nullptr) override {
    return target_->openFolder(root, rel, create, perm, out, rootId);
  }
  Status folderId(const std::string& path, FileId* out) override {
    return target_->folderId(path, out);
  }
  Status realPath(const std::string& path, std::string* out) override {
    return target_->realPath(path, out);
  }

 private:
  Env* target_;
};

}  // namespace brantel
