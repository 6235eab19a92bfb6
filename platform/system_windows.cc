#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/bcrypt_windows.h"
#include "platform/system.h"
#include "platform/windows_text.h"

namespace brantel {

PathStyle nativePathStyle() { return PathStyle::kWindows; }

void secureRandom(void* buf, size_t size) {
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
  _wputenv_s(toWide(name).c_str(), toWide(value).c_str());
}

std::string userConfigDir() { return getEnv("APPDATA"); }

std::string hostName() {
  wchar_t name[256];
  DWORD n = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return {};
  return fromWide(name, n);
}

namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"') {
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
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      system.c_str(), &si, &pi)) {
    return Status::Error("exec: \"rundll32\": " + systemMessage(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status();
}

bool systemNamesEqual(std::string_view a, std::string_view b) {
  std::wstring wa = toWide(a), wb = toWide(b);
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
  SetDllDirectoryW(L"");
  SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
}

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Status absolutePath(const std::string& p, std::string* out) {
  if (isAbsolutePath(p, PathStyle::kWindows)) {
    *out = cleanPath(p, PathStyle::kWindows);
    return Status();
  }
  if (volumeName(p, PathStyle::kWindows).empty() && (p.empty() || (p[0] != '\\' && p[0] != '/'))) {
    // Joined by hand: GetFullPathName would drop a trailing dot or space of
    // a name, which is then another file's name.
    std::wstring cwd(MAX_PATH, L'\0');
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    if (n >= cwd.size()) {
      cwd.resize(n);
      n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    }
    if (n == 0) return Status::Error("GetCurrentDirectory: " + systemMessage(GetLastError()));
    cwd.resize(n);
    std::string base = fromWide(cwd);
    if (base.rfind("\\\\?\\UNC\\", 0) == 0) {
      base = "\\\\" + base.substr(8);
    } else if (base.rfind("\\\\?\\", 0) == 0) {
      base = base.substr(4);
    }
    *out = joinPath(base, p, PathStyle::kWindows);
    return Status();
  }
  std::wstring w = toWide(p);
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
