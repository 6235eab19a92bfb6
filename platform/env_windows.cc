#include "platform/env.h"
#include "platform/server_copy.h"
#include "platform/windows_text.h"

#include <sddl.h>

#include <algorithm>

namespace brantel {
namespace {

Status winError(const char* op, const std::string& path, DWORD code) {
  std::string text = std::string(op) + " " + path + ": " + systemMessage(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Status::NotFound(text);
  return Status::Error(text);
}

int64_t fileTimeNanos(FILETIME ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (static_cast<int64_t>(t) - 116444736000000000LL) * 100;
}

// What an entry with these attributes is: only a name-surrogate reparse
// point is a link. Others (OneDrive's cloud files, deduplicated files) are
// the files and folders they look like. tag matters only with the reparse
// attribute.
ReparseKind kindOf(DWORD attrs, DWORD tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return ReparseKind::kPlain;
  return reparseKind(tag);
}

void fillInfo(DWORD attrs, DWORD tag, DWORD sizeHigh, DWORD sizeLow, FILETIME mtime,
              FileInfo* info) {
  bool plain = kindOf(attrs, tag) == ReparseKind::kPlain;
  bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->isDir = dir && plain;
  info->isRegular = !dir && plain && (attrs & FILE_ATTRIBUTE_DEVICE) == 0;
  info->size = static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
  info->modifiedNs = fileTimeNanos(mtime);
}

class WinWritableFile : public WritableFile {
 public:
  WinWritableFile(std::string path, HANDLE h) : path_(std::move(path)), h_(h) {}
  ~WinWritableFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  Status write(const char* data, size_t size, size_t* written) override {
    *written = 0;
    while (*written < size) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - *written, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(h_, data + *written, chunk, &n, nullptr)) {
        return winError("write", path_, GetLastError());
      }
      if (n == 0) return Status::Error("short write");
      *written += n;
    }
    return Status();
  }

  // On a file server that offers it (SMB), the server copies the bytes
  // between the two files itself (FSCTL_SRV_COPYCHUNK_WRITE), at most 16 MiB
  // a call. Elsewhere (a local disk, another server) the request is refused
  // and every later call says Unsupported at once. A refused or failed
  // request moves neither position, so the buffer loop that takes over
  // writes from where the last whole request ended.
  Status copyFrom(ReadableFile& src, size_t size, size_t* copied) override;

  // The file is made sparse at the first run of zeros (where the file
  // system has sparse files), and the zeros become a hole at its end.
  Status writeZeros(size_t size, size_t* written) override {
    *written = 0;
    if (!triedSparse_) {
      triedSparse_ = true;
      DWORD got = 0;
      sparse_ = DeviceIoControl(h_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr) != 0;
    }
    LARGE_INTEGER at{}, zero{}, end{};
    if (!sparse_ || !SetFilePointerEx(h_, zero, &at, FILE_CURRENT) || !GetFileSizeEx(h_, &end) ||
        end.QuadPart > at.QuadPart) {
      return WritableFile::writeZeros(size, written);
    }
    at.QuadPart += static_cast<int64_t>(size);
    if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h_)) {
      return winError("write", path_, GetLastError());
    }
    *written = size;
    return Status();
  }

  Status sync() override {
    if (!FlushFileBuffers(h_)) return winError("sync", path_, GetLastError());
    return Status();
  }

  Status close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) {
      return winError("close", path_, GetLastError());
    }
    return Status();
  }

 private:
  std::string path_;
  HANDLE h_;
  bool noServerCopy_ = false;
  bool triedSparse_ = false;
  bool sparse_ = false;
  const ReadableFile* keyed_ = nullptr;  // the source whose key key_ holds
  ResumeKey key_{};
};

// The reparse tag of an open handle; 0 when it is no reparse point.
DWORD handleTag(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO t{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) {
    return IO_REPARSE_TAG_SYMLINK;  // unknown: taken for a link, which is never followed
  }
  return (t.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? t.ReparseTag : 0;
}

// Details of an open file from its handle.
Status handleInfo(HANDLE h, const std::string& path, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION d;
  if (!GetFileInformationByHandle(h, &d)) return winError("stat", path, GetLastError());
  DWORD tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? handleTag(h) : 0;
  fillInfo(d.dwFileAttributes, tag, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime, info);
  info->id = FileId{d.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(d.nFileIndexHigh) << 32) | d.nFileIndexLow};
  // Only a sparse file takes less than its size; others are not asked.
  FILE_STANDARD_INFO standard{};
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0 &&
      GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    info->allocated = standard.AllocationSize.QuadPart;
  }
  return Status();
}

class WinReadableFile : public ReadableFile {
 public:
  WinReadableFile(std::string path, HANDLE h) : path_(std::move(path)), h_(h) {}
  ~WinReadableFile() override { CloseHandle(h_); }

  Status info(FileInfo* out) override { return handleInfo(h_, path_, out); }

  Status read(char* buf, size_t size, size_t* got) override {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!ReadFile(h_, buf, want, &n, nullptr)) {
      *got = 0;
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return Status();
      return winError("read", path_, err);
    }
    *got = n;
    return Status();
  }

  Status seek(int64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(h_, to, nullptr, FILE_BEGIN))
      return winError("seek", path_, GetLastError());
    return Status();
  }

  HANDLE handle() const { return h_; }

 private:
  std::string path_;
  HANDLE h_;
};

// The file's position, or -1.
int64_t positionOf(HANDLE h) {
  LARGE_INTEGER zero{}, at{};
  return SetFilePointerEx(h, zero, &at, FILE_CURRENT) ? at.QuadPart : -1;
}

bool moveBy(HANDLE h, int64_t n) {
  LARGE_INTEGER by;
  by.QuadPart = n;
  return SetFilePointerEx(h, by, nullptr, FILE_CURRENT) != 0;
}

Status WinWritableFile::copyFrom(ReadableFile& src, size_t size, size_t* copied) {
  *copied = 0;
  constexpr DWORD kRequestResumeKey = 0x00140078;  // FSCTL_SRV_REQUEST_RESUME_KEY
  constexpr DWORD kCopyChunkWrite = 0x001480F2;    // FSCTL_SRV_COPYCHUNK_WRITE
  auto* from = dynamic_cast<WinReadableFile*>(&src);
  if (noServerCopy_ || from == nullptr) return Status::Unsupported("no copy on the server");
  auto refuse = [this] {
    noServerCopy_ = true;
    return Status::Unsupported("no copy on the server");
  };
  if (keyed_ != &src) {
    // The key (24 bytes), its context length (4) and a context the servers
    // leave empty.
    unsigned char reply[64] = {};
    DWORD got = 0;
    if (!DeviceIoControl(from->handle(), kRequestResumeKey, nullptr, 0, reply, sizeof reply, &got,
                         nullptr) ||
        got < key_.size()) {
      return refuse();
    }
    std::copy(reply, reply + key_.size(), key_.begin());
    keyed_ = &src;
  }
  LARGE_INTEGER srcSize{};
  const int64_t srcAt = positionOf(from->handle()), dstAt = positionOf(h_);
  if (srcAt < 0 || dstAt < 0 || !GetFileSizeEx(from->handle(), &srcSize)) return refuse();
  if (srcAt >= srcSize.QuadPart) return Status();  // the end: the caller's read confirms it
  uint64_t requested = 0;
  const std::string request = copyChunkRequest(
      key_, static_cast<uint64_t>(srcAt), static_cast<uint64_t>(dstAt),
      std::min<uint64_t>(size, static_cast<uint64_t>(srcSize.QuadPart - srcAt)), &requested);
  struct {
    ULONG chunksWritten, chunkBytesWritten, totalBytesWritten;
  } reply{};
  DWORD got = 0;
  if (!DeviceIoControl(h_, kCopyChunkWrite, const_cast<char*>(request.data()),
                       static_cast<DWORD>(request.size()), &reply, sizeof reply, &got, nullptr) ||
      got < sizeof reply || reply.totalBytesWritten == 0 || reply.totalBytesWritten > requested) {
    return refuse();
  }
  const int64_t n = reply.totalBytesWritten;
  if (!moveBy(from->handle(), n)) return refuse();
  if (!moveBy(h_, n)) {
    moveBy(from->handle(), -n);
    return refuse();
  }
  *copied = static_cast<size_t>(n);
  return Status();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether another program has the file at path open in a way that keeps it
// from being replaced.
bool heldByOther(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// How long a rename refused because another program holds a file is tried.
constexpr DWORD kBusyRetryMillis = 1000;

// A security descriptor that gives the current user (and the system, which
// backs up and indexes) full control and inherits nothing: what a POSIX
// mode without group and other bits means. Folders made with it pass it on
// to what is created inside them.
class OwnerOnly {
 public:
  OwnerOnly() = default;
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }

  Status init() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return Status::Error("access token: " + systemMessage(GetLastError()));
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    BOOL got = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    DWORD err = GetLastError();
    CloseHandle(token);
    if (!got) return Status::Error("access token: " + systemMessage(err));
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      return Status::Error("access token: " + systemMessage(GetLastError()));
    }
    // Protected (P): nothing is inherited from the parent folder.
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                              nullptr)) {
      return Status::Error("security descriptor: " + systemMessage(GetLastError()));
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
    return Status();
  }

  // nullptr (the inherited rights) unless init succeeded.
  SECURITY_ATTRIBUTES* attributes() { return sd_ != nullptr ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

Status linkRefused(const std::string& path) {
  return Status::Error("open " + path + ": is a link, which is not followed");
}

std::string inFolder(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '\\' || dir.back() == '/' ? dir + name : dir + "\\" + name;
}

// Opens a regular file for reading: the handle is opened on a reparse point
// itself rather than on what it points at, and refused when it is a link, a
// folder, a pipe or a device. Any other reparse point (a cloud file) is
// opened again through its filter, which supplies the data, and must be the
// same file.
//
// Only readers are let in beside it: a file that another program has open
// for writing (or deleting) is refused with a sharing violation, which is
// the only sign that it is still being written, since the listing's size and
// time may lag behind the writes. While it is open nobody can change, rename
// or delete it, so what is read is one version, whole.
Status openRegular(const std::string& path, std::unique_ptr<ReadableFile>* out, FileInfo* info) {
  const std::wstring wpath = longPath(path);
  auto refused = [&path](DWORD err) {
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
      return Status::Busy("open " + path + ": " + systemMessage(err));
    }
    return winError("open", path, err);
  };
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return refused(GetLastError());
  auto reader = std::make_unique<WinReadableFile>(path, h);
  Status s = reader->info(info);
  if (!s.ok()) return s;
  BY_HANDLE_FILE_INFORMATION d;
  GetFileInformationByHandle(h, &d);
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      reparseKind(handleTag(h)) == ReparseKind::kLink) {
    return linkRefused(path);
  }
  if (!info->isRegular || GetFileType(h) != FILE_TYPE_DISK) {
    return Status::Error("open " + path + ": not a regular file");
  }
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    HANDLE data = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (data == INVALID_HANDLE_VALUE) return refused(GetLastError());
    auto again = std::make_unique<WinReadableFile>(path, data);
    FileInfo now;
    s = again->info(&now);
    if (!s.ok()) return s;
    if (!(now.id == info->id) || !now.isRegular) {
      return Status::Error("open " + path + ": replaced while it was opened");
    }
    reader = std::move(again);
  }
  *out = std::move(reader);
  return Status();
}

// The reparse tag of the entry at path itself; 0 when it is no reparse
// point.
DWORD entryTag(const std::string& path) {
  HANDLE h =
      CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return IO_REPARSE_TAG_SYMLINK;  // taken for a link
  DWORD tag = handleTag(h);
  CloseHandle(h);
  return tag;
}

// A folder on Windows, used by its path: every element below the root was
// checked not to be a reparse point when it was opened, and files are opened
// without following one.
class WinFolder : public Folder {
 public:
  WinFolder(Env* env, std::string path) : env_(env), path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  Status stat(const std::string& name, FileInfo* info) override {
    return env_->stat(inFolder(path_, name), info);
  }

  Status openRead(const std::string& name, std::unique_ptr<ReadableFile>* out,
                  FileInfo* info) override {
    return openRegular(inFolder(path_, name), out, info);
  }

  Status createFile(const std::string& name, int perm,
                    std::unique_ptr<WritableFile>* out) override {
    return env_->newWritableFile(inFolder(path_, name), WriteMode::kExclusive, perm, out);
  }

  Status rename(const std::string& from, const std::string& to) override {
    return env_->rename(inFolder(path_, from), inFolder(path_, to));
  }

  Status remove(const std::string& name) override { return env_->remove(inFolder(path_, name)); }

  Status freeSpace(int64_t* bytes) override {
    *bytes = 0;
    ULARGE_INTEGER available{};
    // The folder's name must end in a separator for a share's root.
    if (!GetDiskFreeSpaceExW(longPath(inFolder(path_, "")).c_str(), &available, nullptr, nullptr)) {
      return winError("free space", path_, GetLastError());
    }
    *bytes = static_cast<int64_t>(available.QuadPart);
    return Status();
  }

  // A file created here has the folder's inherited rights already (its
  // temporary name is in the same folder, and the rename keeps them).

 private:
  Env* const env_;
  const std::string path_;
};

class WindowsEnv : public Env {
 public:
  Status newWritableFile(const std::string& path, WriteMode mode, int perm,
                         std::unique_ptr<WritableFile>* out) override {
    DWORD access = GENERIC_WRITE;
    DWORD disposition = CREATE_ALWAYS;
    if (mode == WriteMode::kExclusive) disposition = CREATE_NEW;
    if (mode == WriteMode::kAppend) {
      access = FILE_APPEND_DATA;
      disposition = OPEN_ALWAYS;
    }
    HANDLE h = CreateFileW(longPath(path).c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    *out = std::make_unique<WinWritableFile>(path, h);
    return Status();
  }

  Status newReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    *out = std::make_unique<WinReadableFile>(path, h);
    return Status();
  }

  Status rename(const std::string& from, const std::string& to) override {
    const std::wstring wfrom = longPath(from), wto = longPath(to);
    // Virus scanners, indexers and sync clients open a new file for a moment
    // after it is written, and a replaced file while they read it; the
    // rename is refused meanwhile. Tried again for about a second, in short
    // steps, so that a gap between two such opens is not slept through.
    DWORD waited = 0;
    for (DWORD pause = 10;; pause = std::min<DWORD>(pause * 2, 50)) {
      if (MoveFileExW(wfrom.c_str(), wto.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Status();
      }
      DWORD err = GetLastError();
      if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED &&
           err != ERROR_LOCK_VIOLATION) ||
          waited >= kBusyRetryMillis) {
        Status s = winError("rename", from, err);
        // Still held by another program: a state that passes, not a fault.
        // A file open without delete sharing refuses the replacement as
        // "access denied", as a real lack of rights does; asking for the
        // right to delete it tells the two apart.
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
            (err == ERROR_ACCESS_DENIED && heldByOther(wto))) {
          return Status::Busy(s.message());
        }
        return s;
      }
      pause = std::min(pause, kBusyRetryMillis - waited);
      Sleep(pause);
      waited += pause;
    }
  }

  Status remove(const std::string& path) override {
    if (!DeleteFileW(longPath(path).c_str())) return winError("remove", path, GetLastError());
    return Status();
  }

  Status createDirs(const std::string& path, int perm) override {
    FileInfo info;
    Status s = stat(path, &info);
    if (s.ok()) {
      if (info.isDir) return Status();
      return Status::Error("mkdir " + path + ": not a directory");
    }
    // Only a missing folder is made; an unreachable share, a refused access
    // or a bad name is the answer.
    if (!s.isNotFound()) return s;
    // A root is its own parent, and a share root cannot be made.
    std::string parent = dirName(path, PathStyle::kWindows);
    if (parent.size() < path.size() && parent != "." && !parent.empty()) {
      s = createDirs(parent, perm);
      if (!s.ok()) return s;
    }
    OwnerOnly security;
    if ((perm & 077) == 0) {
      s = security.init();
      if (!s.ok()) return Status::Error("mkdir " + path + ": " + s.message());
    }
    if (!CreateDirectoryW(longPath(path).c_str(), security.attributes())) {
      DWORD err = GetLastError();
      if (err == ERROR_ALREADY_EXISTS && stat(path, &info).ok() && info.isDir) return Status();
      return winError("mkdir", path, err);
    }
    return Status();
  }

  Status stat(const std::string& path, FileInfo* info) override {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &d)) {
      return winError("GetFileAttributesEx", path, GetLastError());
    }
    DWORD tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entryTag(path) : 0;
    fillInfo(d.dwFileAttributes, tag, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime, info);
    return Status();
  }

  Status listDir(const std::string& dir, const std::function<bool(const std::string&)>& wantInfo,
                 std::vector<DirEntry>* out) override {
    out->clear();
    std::string pattern = dir;
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += "\\";
    pattern += "*";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(longPath(pattern).c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return Status();  // no entries at all
      return winError("open", dir, err);
    }
    Status result;
    do {
      const wchar_t* n = fd.cFileName;
      if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
      DirEntry e;
      e.name = fromWide(n, wcslen(n));
      DWORD a = fd.dwFileAttributes;
      // The listing gives a reparse point's tag in dwReserved0.
      DWORD tag = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
      if (kindOf(a, tag) != ReparseKind::kPlain) {
        e.kind = EntryKind::kOther;  // links and junctions are never followed
      } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        e.kind = EntryKind::kDirectory;
      } else if (a & FILE_ATTRIBUTE_DEVICE) {
        e.kind = EntryKind::kOther;
      } else {
        e.kind = EntryKind::kRegular;
        if (wantInfo && wantInfo(e.name)) {
          fillInfo(a, tag, fd.nFileSizeHigh, fd.nFileSizeLow, fd.ftLastWriteTime, &e.info);
          e.hasInfo = true;
        }
      }
      out->push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    DWORD err = GetLastError();
    if (err != ERROR_NO_MORE_FILES) result = winError("readdir", dir, err);
    FindClose(h);
    return result;
  }

  Status openFolder(const std::string& root, const std::string& rel, bool create, int perm,
                    std::unique_ptr<Folder>* out, FileId* rootId) override {
    (void)perm;  // folders take the rights of their parent
    FileInfo info;
    // The root may be a link or junction (a mounted share); it is followed.
    DWORD attrs = GetFileAttributesW(longPath(root).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return winError("open", root, GetLastError());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return Status::Error("open " + root + ": not a directory");
    if (rootId != nullptr) {
      Status s = folderId(root, rootId);
      if (!s.ok()) return s;
    }
    std::string path = root;
    size_t start = 0;
    while (start < rel.size()) {
      size_t sep = rel.find_first_of("\\/", start);
      if (sep == std::string::npos) sep = rel.size();
      const std::string elem = rel.substr(start, sep - start);
      start = sep + 1;
      if (elem.empty() || elem == ".") continue;
      path = inFolder(path, elem);
      if (elem == "..") return Status::Error("open " + path + ": leads out of " + root);
      Status s = stat(path, &info);
      if (s.isNotFound() && create) {
        if (!CreateDirectoryW(longPath(path).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
          return winError("mkdir", path, GetLastError());
        }
        s = stat(path, &info);
      }
      if (!s.ok()) return s;
      attrs = GetFileAttributesW(longPath(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
          reparseKind(entryTag(path)) == ReparseKind::kLink) {
        return linkRefused(path);
      }
      if (!info.isDir) return Status::Error("open " + path + ": not a directory");
    }
    *out = std::make_unique<WinFolder>(this, path);
    return Status();
  }

  Status folderId(const std::string& path, FileId* out) override {
    HANDLE h = CreateFileW(longPath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    BY_HANDLE_FILE_INFORMATION d;
    const bool got = GetFileInformationByHandle(h, &d);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!got) return winError("stat", path, err);
    if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Status::Error("stat " + path + ": not a directory");
    }
    *out = FileId{d.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(d.nFileIndexHigh) << 32) | d.nFileIndexLow};
    return Status();
  }

  Status realPath(const std::string& path, std::string* out) override {
    std::string head = path;
    std::string tail;
    for (;;) {
      HANDLE h = CreateFileW(longPath(head).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        std::wstring buf(1024, L'\0');
        DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                            FILE_NAME_NORMALIZED);
        if (n >= buf.size()) {
          buf.resize(n + 1);
          n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED);
        }
        DWORD err = GetLastError();
        CloseHandle(h);
        if (n == 0) return winError("realpath", path, err);
        buf.resize(n);
        std::string real = fromWide(buf);
        if (real.rfind("\\\\?\\UNC\\", 0) == 0) {
          real = "\\\\" + real.substr(8);
        } else if (real.rfind("\\\\?\\", 0) == 0) {
          real = real.substr(4);
        }
        *out = tail.empty() ? real : inFolder(real, tail);
        return Status();
      }
      DWORD err = GetLastError();
      std::string parent = dirName(head, PathStyle::kWindows);
      if ((err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) || parent == head) {
        return winError("realpath", path, err);
      }
      std::string last(baseName(head, PathStyle::kWindows));
      tail = tail.empty() ? last : last + "\\" + tail;
      head = parent;
    }
  }

  Status probeDir(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &d)) {
      return winError("open", path, GetLastError());
    }
    if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Status::Error("not a directory");
    }
    std::string pattern = path + "\\*";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(longPath(pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) return Status();
      return winError("readdir", path, err);
    }
    FindClose(h);
    return Status();
  }
};

}  // namespace

Env* Env::Default() {
  static WindowsEnv env;
  return &env;
}

}  // namespace brantel
