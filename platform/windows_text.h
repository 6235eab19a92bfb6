#pragma once
// Helpers shared by the Windows halves of the platform seam. Include only from
// *_windows.cc files.

#include <windows.h>

#include <string>

#include "platform/path.h"
#include "platform/utf16.h"

namespace brantel {

inline std::wstring toWide(std::string_view s) {
  std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string fromWide(const wchar_t* s, size_t n) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}
inline std::string fromWide(const std::wstring& s) { return fromWide(s.data(), s.size()); }

// The system's message text for a Windows error code, without the line end.
// A call that failed without setting an error (code 0) is not reported as
// "The operation completed successfully".
inline std::string systemMessage(DWORD code) {
  if (code == ERROR_SUCCESS) return "failed, and the system gave no reason";
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = fromWide(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// A path as the wide Windows calls take it, in its long form (longPathForm),
// made absolute first when it is relative, so that its names are taken
// literally too.
inline std::wstring longPath(const std::string& path) {
  if (path.rfind("\\\\", 0) == 0 || isAbsolutePath(path, PathStyle::kWindows)) {
    return toWide(longPathForm(path));
  }
  std::string abs;
  if (!absolutePath(path, &abs).ok()) return toWide(path);
  return toWide(longPathForm(abs));
}

}  // namespace brantel
