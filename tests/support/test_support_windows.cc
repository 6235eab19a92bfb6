/*
 * Windows counterparts of the test helpers. holdFile keeps an existing file open on a detached
 * thread for the given time. accessRules renders a file's DACL as SDDL text, or "unreadable" when
 * the descriptor cannot be read or converted. FIFOs and umask have no form here, so those helpers
 * report false and 0.
 */
#include "tests/support/test_support.h"

// <windows.h> (through windows_text.h) before the security headers.
#include "platform/windows_text.h"

#include <aclapi.h>
#include <sddl.h>

#include <thread>

namespace brantel::testing {

bool makePipe(const std::string&) { return false; }

int setUmask(int) { return 0; }

bool holdFile(const std::string& path, std::chrono::milliseconds hold) {
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The detached thread owns the handle and closes it once hold has passed. Until then
  // FILE_SHARE_READ lets others only read the file; opening it to write or delete is refused.
  std::thread([h, hold] {
    std::this_thread::sleep_for(hold);
    CloseHandle(h);
  }).detach();
  return true;
}

std::string accessRules(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(longPath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "unreadable";
  }
  wchar_t* text = nullptr;
  std::string out = "unreadable";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = fromWide(text, wcslen(text));
    LocalFree(text);
  }
  // The descriptor is freed whether or not the conversion succeeded.
  LocalFree(sd);
  return out;
}

}  // namespace brantel::testing
