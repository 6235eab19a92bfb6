/*
 * Loads bcrypt.dll from the system folder on the first call to bcrypt(), and looks up its
 * random-number and hashing calls into one table of function pointers that every later call
 * shares. If the library or any of those calls is missing, the process ends.
 */
#include "platform/bcrypt_windows.h"

#include <cstdio>
#include <cstdlib>

namespace brantel {
namespace {

[[noreturn]] void unavailable(const char* what) {
  std::fprintf(stderr, "bcrypt.dll: %s unavailable\n", what);
  std::abort();
}

template <typename F>
void load(HMODULE lib, const char* name, F* out) {
  FARPROC p = GetProcAddress(lib, name);
  if (p == nullptr) unavailable(name);
  *out = reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

BcryptCalls loadBcrypt() {
  HMODULE lib = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) unavailable("library");
  BcryptCalls c{};
  load(lib, "BCryptGenRandom", &c.genRandom);
  load(lib, "BCryptOpenAlgorithmProvider", &c.openAlgorithmProvider);
  load(lib, "BCryptCloseAlgorithmProvider", &c.closeAlgorithmProvider);
  load(lib, "BCryptCreateHash", &c.createHash);
  load(lib, "BCryptHashData", &c.hashData);
  load(lib, "BCryptFinishHash", &c.finishHash);
  load(lib, "BCryptDestroyHash", &c.destroyHash);
  return c;  // the library stays loaded for the life of the process
}

}  // namespace

const BcryptCalls& bcrypt() {
  // A function-local static is set up once even when threads race to the first call, so the
  // library is loaded only one time.
  static const BcryptCalls calls = loadBcrypt();
  return calls;
}

}  // namespace brantel
