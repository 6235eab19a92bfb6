#pragma once

#include <functional>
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
  // The file opened was not the version the scan listed (a listing that
  // lags behind, as a file server's may): it has not settled, which is no
  // failure. err says so; nothing was written.
  bool unsettled = false;
  // A finished, verified copy that could not take its final name because
  // another program holds the file there (err is Busy and names target):
  // the temporary file's path, kept for placeKept. Empty otherwise.
  std::string kept;
};

// The identities the Job's two folders were set up with (JobFolders); a
// zero one is not checked. A folder that leads elsewhere when a copy opens
// it fails the copy with notTheFolderSetUp.
struct RootIds {
  FileId source, destination;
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
// be links, and must be the folders of roots); the destination folder
// itself is never created, only folders below it. The source is opened
// without waiting: a link, pipe or device
// swapped in after the scan is refused, never followed or waited for. The
// file opened must be the one the scan saw (size, modification time and,
// where known, its file number), or the copy fails with "source changed
// during copy", or, when it is already another version at its opening,
// unsettled. A source that another program still holds open for writing
// gives a Busy err before anything is written; the only other Busy err is a
// target held by another program (kept).
//
// beforeRename (when given) is called with the final target once the copy is
// complete and checked, just before the rename that puts it in place; the
// caller records the copy there, so that no copy is ever in place without
// its record. An error it returns is the result's err: the temporary file is
// removed and nothing is put in place. When it succeeded but the rename then
// fails, err is the rename's, and taking the record back is the caller's.
//
// Thread rules: runs on the caller's thread; verification may add helper
// threads, all joined before it returns. Copies of different files may run
// at once; it keeps no state between calls.
using BeforeRename = std::function<Status(const std::string& target)>;
TransferResult transfer(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                        const std::string& src, const Stamp& expect, const RootIds& roots = {},
                        const BeforeRename& beforeRename = {});

// Tries again to give a kept copy (TransferResult::kept) its final name:
// only when the source is still the version expect and the kept file is
// whole; the collision mode and beforeRename apply as at the end of
// transfer. A target still held keeps the file again (kept set); any other
// failure removes it, and the next attempt copies anew.
TransferResult placeKept(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                         const std::string& src, const Stamp& expect, const std::string& kept,
                         const RootIds& roots = {}, const BeforeRename& beforeRename = {});

}  // namespace brantel
