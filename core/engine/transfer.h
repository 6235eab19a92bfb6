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
// (tempFileName(), mode kPrivateFile) that is flushed, checked against
// expect, optionally verified with SHA-256, and renamed into place. No
// temporary file outlives the call; an existing destination file is touched
// only by the final rename. Cancellation returns Status::Cancelled().
//
// A source whose data (a sparse file's holes left out) exceeds the free
// space of the destination's file system is refused before anything is
// written: "not enough space in <folder>: needs <size>, <size> free". Holes
// of the source stay holes in the copy. The temporary file is owner-only
// while it is written; just before the rename it gets the rights of a file
// newly created in its folder (Folder::grantNewFileRights).
//
// The source file is reached below j.Source and the destination folder below
// j.Destination without following any link (the two folders themselves may
// be links), and the source is opened without waiting: a link, pipe or device
// swapped in after the scan is refused, never followed or waited for. The
// file opened must be the one the scan saw (size, modification time and,
// where known, its file number), or the copy fails with "source changed
// during copy". A source that another program still holds open for writing
// gives a Busy err before anything is written; no other step gives Busy.
//
// Thread rules: runs on the caller's thread; verification may add helper
// threads, all joined before it returns. Copies of different files may run
// at once; it keeps no state between calls.
TransferResult transfer(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                        const std::string& src, const Stamp& expect);

}  // namespace brantel
