#include "platform/windows_text.h"

#include <bcrypt.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/system.h"

namespace brantel {

PathStyle nativePathStyle() { return PathStyle::kWindows; }

void secureRandom(void* buf, size_t size) {
  NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(size),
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
  // Neither libraries loaded by name nor programs and files found through
  // SearchPath come from the working folder.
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
  std::wstring w = toWide(p.empty() ? "." : p);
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
