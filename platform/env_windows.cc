#include "platform/env.h"
#include "platform/windows_text.h"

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

void fillInfo(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, FILETIME mtime, FileInfo* info) {
  bool reparse = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->isDir = dir && !reparse;
  info->isRegular = !dir && !reparse && (attrs & FILE_ATTRIBUTE_DEVICE) == 0;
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
};

// Details of an open file from its handle.
Status handleInfo(HANDLE h, const std::string& path, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION d;
  if (!GetFileInformationByHandle(h, &d)) return winError("stat", path, GetLastError());
  fillInfo(d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime, info);
  info->id = FileId{d.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(d.nFileIndexHigh) << 32) | d.nFileIndexLow};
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

 private:
  std::string path_;
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Status linkRefused(const std::string& path) {
  return Status::Error("open " + path + ": is a link, which is not followed");
}

std::string inFolder(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '\\' || dir.back() == '/' ? dir + name : dir + "\\" + name;
}

// Opens a regular file for reading: the handle is opened on a reparse point
// itself rather than on what it points at, and refused when it is one, a
// folder, a pipe or a device.
Status openRegular(const std::string& path, std::unique_ptr<ReadableFile>* out, FileInfo* info) {
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  auto reader = std::make_unique<WinReadableFile>(path, h);
  Status s = reader->info(info);
  if (!s.ok()) return s;
  BY_HANDLE_FILE_INFORMATION d;
  GetFileInformationByHandle(h, &d);
  if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return linkRefused(path);
  if (!info->isRegular || GetFileType(h) != FILE_TYPE_DISK) {
    return Status::Error("open " + path + ": not a regular file");
  }
  *out = std::move(reader);
  return Status();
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
    if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return winError("rename", from, GetLastError());
    }
    return Status();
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
    std::string parent = dirName(path, PathStyle::kWindows);
    if (parent != path && parent != "." && !parent.empty()) {
      s = createDirs(parent, perm);
      if (!s.ok()) return s;
    }
    if (!CreateDirectoryW(longPath(path).c_str(), nullptr)) {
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
    fillInfo(d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime, info);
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
      if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        e.kind = EntryKind::kOther;  // links and junctions are never followed
      } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        e.kind = EntryKind::kDirectory;
      } else if (a & FILE_ATTRIBUTE_DEVICE) {
        e.kind = EntryKind::kOther;
      } else {
        e.kind = EntryKind::kRegular;
        if (wantInfo && wantInfo(e.name)) {
          fillInfo(a, fd.nFileSizeHigh, fd.nFileSizeLow, fd.ftLastWriteTime, &e.info);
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
                    std::unique_ptr<Folder>* out) override {
    FileInfo info;
    // The root may be a link or junction (a mounted share); it is followed.
    DWORD attrs = GetFileAttributesW(longPath(root).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES && create) {
      Status s = createDirs(root, perm);
      if (!s.ok()) return s;
      attrs = GetFileAttributesW(longPath(root).c_str());
    }
    if (attrs == INVALID_FILE_ATTRIBUTES) return winError("open", root, GetLastError());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return Status::Error("open " + root + ": not a directory");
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
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return linkRefused(path);
      }
      if (!info.isDir) return Status::Error("open " + path + ": not a directory");
    }
    *out = std::make_unique<WinFolder>(this, path);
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
