// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <tlhelp32.h>
// clang-format on
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/bcrypt_windows.h"
#include "platform/system.h"
#include "platform/windows_text.h"

namespace brantel {

PathStyle nativePathStyle() { return PathStyle::kWindows; }

void secureRandom(void* buf, size_t size) {
  // The system's preferred generator needs no algorithm handle, hence the null; any nonzero status
  // aborts, since no weaker source stands in for it.
  NTSTATUS st = bcrypt().genRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(size),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) {
    std::fprintf(stderr, "secure random source failed\n");
    std::abort();
  }
}

LocalTime localTime(int64_t unixSeconds) {
  __time64_t t = static_cast<__time64_t>(unixSeconds);
  struct tm tm {};
  _localtime64_s(&tm, &t);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  // The offset is what the local wall clock shows minus UTC.
  struct tm copy = tm;
  // _mkgmtime64 reads the local fields as if they were UTC, so the difference is the offset: at
  // UTC+2, t = 0 shows 02:00 on 1 January 1970, which reads back as 7200, and 7200 - 0 = 7200.
  __time64_t asUtc = _mkgmtime64(&copy);
  lt.offsetSeconds = static_cast<int>(asUtc - t);
  return lt;
}

std::string getEnv(const char* name) {
  std::wstring wname = toWide(name);
  const wchar_t* v = _wgetenv(wname.c_str());
  return v ? fromWide(v, wcslen(v)) : std::string();
}

void setEnv(const char* name, const std::string& value) {
  // An empty value removes the variable, as on POSIX.
  _wputenv_s(toWide(name).c_str(), toWide(value).c_str());
}

std::string userConfigDir() { return getEnv("APPDATA"); }

std::string hostName() {
  wchar_t name[256];
  DWORD n = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return {};
  // On success n holds the name's length without the terminator.
  return fromWide(name, n);
}

namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring quoteArg(const std::wstring& arg) {
  // A nonempty argument free of blanks and quotes passes as it is; an empty one still needs the
  // quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"') {
      // Backslashes only escape when a quote follows them: each is doubled and one more escapes
      // the quote, so for a\"b the single backslash becomes three, giving "a\\\"b".
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

Status openBrowser(const std::string& url) {
  // By its full path: a bare name would be looked for in the program's own
  // folder and in the working folder before the system folder. It starts in
  // the system folder, so that what it loads by name is the system's too.
  wchar_t dir[MAX_PATH];
  // n is the path's length without the terminator, or the size it would need when MAX_PATH is too
  // small; either failure stops here.
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return Status::Error("exec: \"rundll32\": " + systemMessage(GetLastError()));
  }
  const std::wstring system(dir, n);
  const std::wstring app = system + L"\\rundll32.exe";
  std::wstring cmd = quoteArg(app) + L" " + quoteArg(L"url.dll,FileProtocolHandler") + L" " +
                     quoteArg(toWide(url));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line must be writable, hence cmd.data(); FALSE passes none of this process's
  // handles to the child, and the child gets no console window.
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      system.c_str(), &si, &pi)) {
    return Status::Error("exec: \"rundll32\": " + systemMessage(GetLastError()));
  }
  // Both handles are closed at once: the launcher is not waited for and its exit code is never
  // read.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status();
}

bool systemNamesEqual(std::string_view a, std::string_view b) {
  std::wstring wa = toWide(a), wb = toWide(b);
  // TRUE makes the ordinal comparison ignore case, with no locale involved.
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

size_t raiseOpenFileLimit() {
  // Sockets and files are handles, limited only by memory.
  return 0;
}

void restrictSearchPaths() {
  // Libraries loaded by name come from the system folder only: neither the
  // program's folder (where a planted copy may lie beside a downloaded
  // program) nor the working folder. Programs and files found through
  // SearchPath do not come from the working folder either.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // An empty string takes the working folder out of the search order that SetDllDirectory governs.
  SetDllDirectoryW(L"");
  // PERMANENT keeps the safe mode for the rest of the process, so later calls cannot turn it off.
  SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
}

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

// The SID of a token's user, or empty.
std::vector<unsigned char> tokenUser(HANDLE token) {
  DWORD n = 0;
  // The first call only learns the size; n stays 0 when the token cannot be read at all.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  if (n == 0) return {};
  std::vector<unsigned char> buf(n);
  if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const DWORD len = GetLengthSid(sid);
  const auto* p = static_cast<const unsigned char*>(sid);
  // The SID is copied out because it points into buf, which is freed on return.
  return std::vector<unsigned char>(p, p + len);
}

// The user of this process, as a SID's bytes; empty when the system does not
// say.
const std::vector<unsigned char>& processUser() {
  // Read once, on first use; C++ makes that first initialisation thread-safe, and a failure stays
  // empty for the life of the process.
  static const std::vector<unsigned char> sid = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return std::vector<unsigned char>();
    }
    std::vector<unsigned char> out = tokenUser(token);
    CloseHandle(token);
    return out;
  }();
  return sid;
}

bool sameSid(PSID sid, const std::vector<unsigned char>& bytes) {
  // An empty byte string never matches, so an unknown process user owns nothing.
  return !bytes.empty() && IsValidSid(sid) && GetLengthSid(sid) == bytes.size() &&
         std::memcmp(sid, bytes.data(), bytes.size()) == 0;
}

// "DOMAIN\name" of a SID, or its string form.
std::string sidName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nn = 256, dn = 256;
  SID_NAME_USE use;
  // On success nn and dn hold the lengths without terminators; an empty domain gives the bare
  // name.
  if (LookupAccountSidW(nullptr, sid, name, &nn, domain, &dn, &use)) {
    std::string out = fromWide(domain, dn);
    if (!out.empty()) out += "\\";
    return out + fromWide(name, nn);
  }
  wchar_t* text = nullptr;
  if (ConvertSidToStringSidW(sid, &text)) {
    std::string out = fromWide(text, wcslen(text));
    LocalFree(text);
    return out;
  }
  return "an unknown account";
}

// The image name ("brantel.exe") of a process, from the system's list of
// processes, which names every process whatever its owner.
std::wstring imageName(DWORD pid) {
  // The snapshot also names processes this one cannot open; an ended process is simply not found
  // and gives an empty name.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::wstring out;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pid) {
      out = e.szExeFile;
      break;
    }
  }
  CloseHandle(snap);
  return out;
}

// The processes that listen on port at an address that takes connections
// to 127.0.0.1. False when the system's table cannot be read.
template <typename Table, typename Row>
bool listeners(ULONG family, int port, std::vector<DWORD>* pids,
               bool (*takesLoopback)(const Row&)) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD err = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between calls: each short buffer makes the call report the size then
  // needed, the next try uses it, and the first try takes a bare header; after four short buffers
  // the table counts as unreadable.
  for (int i = 0; i < 4 && err == ERROR_INSUFFICIENT_BUFFER; i++) {
    buf.resize(size == 0 ? sizeof(Table) : size);
    size = static_cast<DWORD>(buf.size());
    err = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (err != NO_ERROR) return false;
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; i++) {
    const Row& row = table->table[i];
    // The port sits in network order in the low 16 bits: 8080 (0x1F90) is stored with bytes 1F 90,
    // and ntohs turns it back into 8080.
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || !takesLoopback(row)) continue;
    pids->push_back(row.dwOwningPid);
  }
  return true;
}

bool v4TakesLoopback(const MIB_TCPROW_OWNER_PID& row) {
  return row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == htonl(INADDR_ANY);
}

bool v6TakesLoopback(const MIB_TCP6ROW_OWNER_PID& row) {
  static constexpr unsigned char kZero[16] = {};
  // Only the unspecified address :: counts here.
  return std::memcmp(row.ucLocalAddr, kZero, 16) == 0;
}

// Who owns process pid, in words for kOther and kUnknown.
PortHolder processHolder(DWORD pid, std::string* detail) {
  // This process's own listener counts as the user's without any lookup.
  if (pid == GetCurrentProcessId()) return PortHolder::kUser;
  DWORD mySession = 0, itsSession = 0;
  const bool sessions = ProcessIdToSessionId(GetCurrentProcessId(), &mySession) &&
                        ProcessIdToSessionId(pid, &itsSession);
  const std::wstring image = imageName(pid);
  PortHolder holder = PortHolder::kUnknown;
  std::string owner;
  if (HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    HANDLE token = nullptr;
    if (OpenProcessToken(proc, TOKEN_QUERY, &token)) {
      std::vector<unsigned char> user = tokenUser(token);
      CloseHandle(token);
      // Both users must be known to compare; otherwise the holder stays kUnknown and the owner
      // unnamed.
      if (!user.empty() && !processUser().empty()) {
        holder = user == processUser() ? PortHolder::kUser : PortHolder::kOther;
        owner = sidName(reinterpret_cast<PSID>(user.data()));
      }
    }
    CloseHandle(proc);
  }
  if (holder == PortHolder::kUser) return holder;
  const std::string name = image.empty()
                               ? "process " + std::to_string(pid)
                               : fromWide(image) + " (process " + std::to_string(pid) + ")";
  // The session text wins over the owner text: another user's running copy of this program is
  // named as such even when its token could not be read.
  if (sessions && itsSession != mySession &&
      CompareStringOrdinal(image.c_str(), -1, L"brantel.exe", -1, TRUE) == CSTR_EQUAL) {
    *detail = "Brantel runs in another user's session on this computer (session " +
              std::to_string(itsSession) + ")";
  } else if (holder == PortHolder::kOther) {
    *detail = name + " of " + owner + " listens on it";
  } else {
    *detail = name + " listens on it, and its owner cannot be determined";
  }
  return holder;
}

}  // namespace

PortListener portListener(int port) {
  std::vector<DWORD> pids;
  PortListener out;
  const bool v4 = listeners<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, port, &pids,
                                                                          v4TakesLoopback);
  const bool v6 = listeners<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, port, &pids,
                                                                            v6TakesLoopback);
  // One readable table is enough; only when both fail is the answer unknown.
  if (!v4 && !v6) {
    out.holder = PortHolder::kUnknown;
    out.detail = "the system's table of listening sockets cannot be read";
    return out;
  }
  for (DWORD pid : pids) {
    std::string detail;
    PortHolder h = processHolder(pid, &detail);
    // The user's own listeners never end the search: the first process of anyone else, or of an
    // unknown owner, decides the answer and its detail; with no pids the holder keeps its default.
    if (h == PortHolder::kUser) {
      if (out.holder == PortHolder::kNone) out.holder = h;
      continue;
    }
    out.holder = h;
    out.detail = detail;
    break;
  }
  return out;
}

Status pathOwnership(const std::string& path, bool followLinks, PathOwnership* out) {
  *out = PathOwnership();
  const std::wstring w = toWide(path);
  // READ_CONTROL is what reading the owner needs, BACKUP_SEMANTICS lets folders open,
  // OPEN_REPARSE_POINT opens a link itself rather than its target, and the share flags let the
  // open succeed whatever others hold open.
  HANDLE h = CreateFileW(
      w.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A missing file or folder is no error: out keeps exists false.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Status();
    return Status::Error("open " + path + ": " + systemMessage(err));
  }
  out->exists = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info)) {
    out->isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // owner points into sd, not into the handle, so the handle can be closed next, while sd must be
  // kept until owner's last use.
  const DWORD err = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, &sd);
  CloseHandle(h);
  if (err != ERROR_SUCCESS) return Status::Error("owner of " + path + ": " + systemMessage(err));
  // Files owned by the Administrators group or by LocalSystem count as the user's too.
  out->ownedByUser = sameSid(owner, processUser()) ||
                     IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                     IsWellKnownSid(owner, WinLocalSystemSid);
  out->owner = sidName(owner);
  // Freed only after sidName has read owner, which lives inside it.
  LocalFree(sd);
  return Status();
}

namespace {

// Set before the handler is registered and never freed, so the handler never finds it null.
std::function<void()>* stopHandler = nullptr;

BOOL WINAPI onConsoleControl(DWORD event) {
  // The system calls this on a thread of its own; returning FALSE passes every other event on to
  // the next handler, which by default ends the process.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  (*stopHandler)();
  return TRUE;
}

}  // namespace

void routeStopSignals(std::function<void()> onStop) {
  // A console's Ctrl+C and Ctrl+Break; the end of the user's session reaches
  // the tray's window instead.
  stopHandler = new std::function<void()>(std::move(onStop));
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

Status absolutePath(const std::string& p, std::string* out) {
  if (isAbsolutePath(p, PathStyle::kWindows)) {
    *out = cleanPath(p, PathStyle::kWindows);
    return Status();
  }
  // Only a path with no volume and no leading separator, such as dir\file, is joined to the
  // working folder here.
  if (volumeName(p, PathStyle::kWindows).empty() && (p.empty() || (p[0] != '\\' && p[0] != '/'))) {
    // Joined by hand: GetFullPathName would drop a trailing dot or space of
    // a name, which is then another file's name.
    std::wstring cwd(MAX_PATH, L'\0');
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    // When the buffer is too small the call returns the size it needs, terminator included, and
    // the second call fills the larger buffer.
    if (n >= cwd.size()) {
      cwd.resize(n);
      n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    }
    if (n == 0) return Status::Error("GetCurrentDirectory: " + systemMessage(GetLastError()));
    cwd.resize(n);
    std::string base = fromWide(cwd);
    // The long-path prefix is dropped: \\?\UNC\server\share becomes \\server\share and \\?\C:\dir
    // becomes C:\dir.
    if (base.rfind("\\\\?\\UNC\\", 0) == 0) {
      base = "\\\\" + base.substr(8);
    } else if (base.rfind("\\\\?\\", 0) == 0) {
      base = base.substr(4);
    }
    *out = joinPath(base, p, PathStyle::kWindows);
    return Status();
  }
  std::wstring w = toWide(p);
  // Drive-relative and root-relative forms such as C:file or \dir are left to the system, which
  // knows each drive's working folder; the size it first reports counts the terminator, while the
  // length from the second call does not.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Status::Error("GetFullPathName: " + systemMessage(GetLastError()));
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
  if (n == 0) return Status::Error("GetFullPathName: " + systemMessage(GetLastError()));
  buf.resize(n);
  *out = cleanPath(fromWide(buf), PathStyle::kWindows);
  return Status();
}

}  // namespace brantel
