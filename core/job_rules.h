#pragma once

#include "core/records.h"
#include "platform/path.h"
#include "platform/status.h"

namespace brantel {

// Normalises j in place (name, source, destination and extensions trimmed;
// the two folders cleaned by the platform's path rules) and checks it:
// required fields, the collision mode, a destination outside the source, and
// the extension list. Returns the first rule's error, empty when acceptable.
Status validateJob(Job& j, PathStyle style = nativePathStyle());

// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string trimSpace(std::string_view s);

}  // namespace brantel
