#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// The Jobs, in stored order, and their file "jobs.json". A change is written
// to the file first and takes effect in memory only when the write
// succeeded, so memory never holds what the next start would not read.
//
// Thread rules: readers take mu_ for a copy only and never wait for a disk
// write; writes run one at a time under writeMu_, so the file's versions
// follow each other in the order memory takes them. load() runs once,
// before any other call. Lock order: writeMu_, then mu_.
class JobStore {
 public:
  // path: the Jobs' file in the data folder.
  JobStore(Env* env, std::string path) : env_(env), path_(std::move(path)) {}
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Reads the file; a missing one holds no Job. An entry that names a
  // member in its older form ("subfolders" for "recursive", "verifySha" for
  // "sha") and not in the current one is upgraded: the file is backed up
  // byte for byte once (core/data_folder.h: backup) and written again in the
  // current form. A read, parse, backup or write error is returned; after a
  // failed rewrite memory still holds the upgraded Jobs.
  Status load() EXCLUDES(writeMu_, mu_);

  // Stored order; empty: none.
  std::vector<Job> list() const EXCLUDES(mu_);
  std::optional<Job> find(const std::string& id) const EXCLUDES(mu_);

  // Writes jobs as the whole file, then makes them the Jobs; on failure
  // nothing changes.
  Status replace(std::vector<Job> jobs) EXCLUDES(writeMu_, mu_);

 private:
  // Constant after construction.
  Env* const env_;
  const std::string path_;

  Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::vector<Job> jobs_ GUARDED_BY(mu_);
};

}  // namespace brantel
