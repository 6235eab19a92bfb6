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
};

// Copies src of Job j into its destination through a temporary file
// (".transfer-" + uid + ".part", mode 0600) that is flushed, checked against
// expect, optionally verified with SHA-256, and renamed into place. No
// temporary file outlives the call; an existing destination file is touched
// only by the final rename. Cancellation returns Status::Cancelled().
TransferResult transfer(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                        const std::string& src, const Stamp& expect);

// A name near path that does not exist yet: root-YYYYMMDD-HHMMSS-xxxxxxxx.ext.
std::string alternate(Env* env, Clock* clock, const std::string& path);

}  // namespace brantel
