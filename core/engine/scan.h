#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/copy_state.h"
#include "core/records.h"
#include "platform/env.h"

namespace brantel {

// An entry below the source folder that could not be read, and why.
struct Unreadable {
  std::string path;
  std::string message;

  bool operator==(const Unreadable&) const = default;
};

// Lists every file under j.Source that the Job may copy (subfolders when
// j.Recursive; never links below the source folder; fixed name filters; the
// extension list), keyed by full path. An error of the source folder itself
// ends the scan and is returned; a subfolder that vanished meanwhile is
// absent, and entries below the source that cannot be read are listed in
// *unreadable while the scan goes on.
Status collect(Env* env, const Job& j, FileMap* out, std::vector<Unreadable>* unreadable);

// The same scan, handing each file to visit(path, details) instead of
// gathering a map; path is valid during the call only. A failure of the
// source folder itself is returned before any file is visited. Between
// folders the scan looks at stop, and ends with Cancelled when it is raised.
Status collectEach(Env* env, const Job& j,
                   const std::function<void(const std::string&, const FileInfo&)>& visit,
                   std::vector<Unreadable>* unreadable, std::stop_token stop = {});

// Whether the extension of p passes j.Extensions.
bool matches(const Job& j, std::string_view p);

// The Stamp of a file from its details.
Stamp signature(const FileInfo& info);

}  // namespace brantel
