#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "platform/path.h"
#include "platform/status.h"

namespace brantel {

// Normalises j in place (name, source, destination and extensions trimmed;
// the two folders cleaned by the platform's path rules) and checks it:
// required fields, the collision mode, a destination outside the source, and
// the extension list. Returns the first rule's error, empty when acceptable.
Status validateJob(Job& j, PathStyle style = nativePathStyle());

// The entries of a comma-separated extension list, each trimmed; empty
// entries (a doubled or trailing comma) are kept, as they stand for files
// without an extension.
std::vector<std::string> splitExtensions(std::string_view list);

// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string trimSpace(std::string_view s);

}  // namespace brantel
