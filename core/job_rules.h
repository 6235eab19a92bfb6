#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/status.h"

namespace brantel {

// The rule that keeps a Job's copies out of its own source: dst, where the
// copies land, must be neither src nor inside it at any depth; both paths
// are absolute and compared in style. Two paths without a relative path
// between them (different volumes) cannot nest. The error reads
// "destination cannot be inside source", whichever check applies the rule.
Status checkOutsideSource(std::string_view src, std::string_view dst,
                          PathStyle style = nativePathStyle());

// Normalises j in place (name, source, destination and extensions trimmed;
// the two folders cleaned by the platform's path rules) and checks it:
// required fields, the collision mode, a destination outside the source, and
// the extension list. Returns the first rule's error, empty when acceptable.
Status validateJob(Job& j, PathStyle style = nativePathStyle());

// The Job's folders where they really are, links resolved (a validated Job):
// the destination must not be the source or inside it under another name
// ("destination cannot be inside source"), and the Job must not close a
// cycle with others, where each Job's copies land in the next one's source
// ("jobs would copy into each other: A → B → A"). Folders that cannot be
// resolved are judged by their names alone.
Status checkFolders(Env* env, const Job& j, const std::vector<Job>& others);

// The entries of a comma-separated extension list, each trimmed; empty
// entries (a doubled or trailing comma) are kept, as they stand for files
// without an extension.
std::vector<std::string> splitExtensions(std::string_view list);

// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string trimSpace(std::string_view s);

}  // namespace brantel
