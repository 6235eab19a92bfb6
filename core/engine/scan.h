#pragma once

#include <string>

#include "core/copy_state.h"
#include "core/records.h"
#include "platform/env.h"

namespace brantel {

// Lists every file under j.Source that the Job may copy (subfolders when
// j.Recursive; never links; fixed name filters; the extension list), keyed
// by full path. Any error of the walk ends it and is returned.
Status collect(Env* env, const Job& j, FileMap* out);

// Whether the extension of p passes j.Extensions.
bool matches(const Job& j, std::string_view p);

// The Stamp of a file from its details.
Stamp signature(const FileInfo& info);

}  // namespace brantel
