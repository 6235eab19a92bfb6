#pragma once

#include <stop_token>
#include <string>

#include "core/records.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace brantel {

struct TransferResult {
  std::string target;  // destination path (planned path on failure; empty if unformable)
  std::string status;  // kSuccess or kSkipped on success, empty on failure
  Status err;
  bool replaced = false;  // the copy replaced a file at target ("overwrite")
};

// Copies src of Job j into its destination through a temporary file
// (".transfer-" + uid + ".part", mode 0600) that is flushed, checked against
// expect, optionally verified with SHA-256, and renamed into place. No
// temporary file outlives the call; an existing destination file is touched
// only by the final rename. Cancellation returns Status::Cancelled().
//
// The source file is reached below j.Source and the destination folder below
// j.Destination without following any link (the two folders themselves may
// be links), and the source is opened without waiting: a link, pipe or device
// swapped in after the scan is refused, never followed or waited for. The
// file opened must be the one the scan saw (size, modification time and,
// where known, its file number), or the copy fails with "source changed
// during copy". A source that another program still holds open for writing
// gives a Busy err before anything is written; no other step gives Busy.
TransferResult transfer(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                        const std::string& src, const Stamp& expect);

// A name near name that does not exist in folder yet:
// root-YYYYMMDD-HHMMSS-xxxxxxxx.ext, the root shortened where needed so that
// the name fits the file system's limit.
std::string alternate(Folder& folder, Clock* clock, const std::string& name);

}  // namespace brantel
