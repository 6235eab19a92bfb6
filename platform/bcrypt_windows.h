#pragma once
// The system's cryptography library, loaded at run time from the system
// folder only. Imported at load time it would be looked for beside the
// program first (it is not one of the libraries Windows always takes from
// the system folder), so a planted copy there would run with the program's
// rights. Include only from *_windows.cc files.

// <windows.h> must come before <bcrypt.h>, which uses its types.
#include <windows.h>

#include <bcrypt.h>

namespace brantel {

struct BcryptCalls {
  decltype(&::BCryptGenRandom) genRandom;
  decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider;
  decltype(&::BCryptCloseAlgorithmProvider) closeAlgorithmProvider;
  decltype(&::BCryptCreateHash) createHash;
  decltype(&::BCryptHashData) hashData;
  decltype(&::BCryptFinishHash) finishHash;
  decltype(&::BCryptDestroyHash) destroyHash;
};

// The calls, loaded on first use; ends the process when the library or one
// of them cannot be loaded, since nothing secure can be done without it.
// Any thread.
const BcryptCalls& bcrypt();

}  // namespace brantel
