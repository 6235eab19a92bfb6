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

class WinReadableFile : public ReadableFile {
 public:
  WinReadableFile(std::string path, HANDLE h) : path_(std::move(path)), h_(h) {}
  ~WinReadableFile() override { CloseHandle(h_); }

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

 private:
  std::string path_;
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
