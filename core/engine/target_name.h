#pragma once
// Where a copy lands in a Job's destination, and the names that resolve a
// collision there.

#include <string>

#include "core/records.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace brantel {

// The folder below j.Destination (empty for j.Destination itself) and the
// file name where src lands: with j.Preserve, src's folder relative to
// j.Source; otherwise the destination folder itself. src outside j.Source is
// an error, since its relative path would lead out of the destination.
Status placeTarget(const Job& j, const std::string& src, std::string* dir, std::string* name);

// Looks name up in folder: *exists tells whether something is there. Only a
// missing entry counts as free; any other failure to look is returned.
Status occupied(Folder& folder, const std::string& name, bool* exists);

// A name near name that does not exist in folder yet:
// root-YYYYMMDD-HHMMSS-xxxxxxxx.ext, the root shortened where needed so that
// the name fits the file system's limit. After a few names that were all
// taken, root-<32 hex digits>.ext, which is taken in practice never.
std::string alternate(Folder& folder, Clock* clock, const std::string& name);

}  // namespace brantel
