#pragma once
// The name of a copy's temporary file, which three parts of the engine must
// agree on: the copy and the destination check make it, the sweep of
// leftovers recognises it, and the scan hides it. Each asks here and none
// spells it.

#include <string>
#include <string_view>

namespace brantel {

// A fresh temporary file name: ".transfer-" + uid() (32 lower-case
// hexadecimal characters) + ".part". Two calls give two names.
std::string tempFileName();

// Whether name is exactly of the form tempFileName() makes, so that the
// sweep of leftovers removes no file of anyone else's that merely looks
// alike (upper-case digits, another length, a longer suffix).
bool isTempFileName(std::string_view name);

// Whether a scan hides the entry as a copy's temporary file. lower is the
// name with its letter case folded; every name that starts with the prefix
// is hidden, so that neither a copy in progress nor a renamed probe
// (tempFileName() + ".ok") is ever taken for a new file.
bool hiddenFromScan(std::string_view lower);

}  // namespace brantel
