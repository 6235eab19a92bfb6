#pragma once
// The name of a copy's temporary file, which three parts of the engine must
// agree on: the copy and the destination check make it, the sweep of
// leftovers recognises it, and the scan hides it. Each asks here and none
// spells it.
//
// A name is ".transfer-" + 32 lower-case hexadecimal characters + ".part".
// The first 8 characters are the tag of the installation that made it (a
// hash of the host name and the data folder), the other 24 are random: a
// destination shared by several machines can then tell its own leftovers
// from the copies that another machine is still making.

#include <string>
#include <string_view>

namespace brantel {

// The tag of an installation: 8 lower-case hexadecimal characters derived
// from the host name and the data folder, the same at every start.
std::string installationTag(std::string_view host, std::string_view dataDir);

// The tag that tempFileName() puts into names: the one set last, or at
// first installationTag(hostName(), profile()). Set at start-up, before any
// copy; tag must be 8 lower-case hexadecimal characters. Thread-safe.
void setInstallationTag(std::string_view tag);
std::string currentInstallationTag();

// A fresh temporary file name: ".transfer-" + currentInstallationTag() + 24
// random lower-case hexadecimal characters + ".part". Two calls give two
// names.
std::string tempFileName();

// Whether name is exactly of the form tempFileName() makes, so that the
// sweep of leftovers removes no file of anyone else's that merely looks
// alike (upper-case digits, another length, a longer suffix).
bool isTempFileName(std::string_view name);

// The installation tag inside a name for which isTempFileName holds.
std::string_view tagOfTempName(std::string_view name);

// Whether a scan hides the entry as a copy's temporary file. lower is the
// name with its letter case folded; every name that starts with the prefix
// is hidden, so that neither a copy in progress nor a renamed probe
// (tempFileName() + ".ok") is ever taken for a new file.
bool hiddenFromScan(std::string_view lower);

}  // namespace brantel
