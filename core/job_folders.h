#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/job_rules.h"
#include "core/records.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// Which folders each Job was set up with, and where the running Jobs'
// folders are now.
//
// Pins: the identity of each Job's source and destination folder, taken
// when the Job is saved or when its worker first finds the folder, and kept
// in "folders.json" so that it outlives restarts. A folder that later leads
// elsewhere (another account put a link in its place, another disk was
// mounted there, the bare mount point of a disk that is gone) is not the
// folder that was set up: the Job copies nothing until it is again, or until
// the Job is saved again, which pins anew.
//
// Places: every running worker publishes where its folders were found in
// its last pass, so that a worker, and a save, can tell whether a Job's
// copies would come back to its own source through other Jobs without
// looking at those Jobs' folders itself.
//
// Thread rules: mu_ guards everything in memory and is never held across a
// file system call; writeMu_ keeps writes of the file in order.
class JobFolders {
 public:
  enum class Role { kSource, kDestination };

  JobFolders(Env* env, std::string path) : env_(env), path_(std::move(path)) {}
  JobFolders(const JobFolders&) = delete;
  JobFolders& operator=(const JobFolders&) = delete;

  // Reads "folders.json"; a missing file pins nothing. Start-up only.
  Status load() EXCLUDES(writeMu_, mu_);

  // The pinned identity of a Job's folder, if there is one.
  bool pinned(const std::string& id, Role role, FileId* out) const EXCLUDES(mu_);
  // Pins one folder and writes the file; in memory only when that fails.
  Status pin(const std::string& id, Role role, const FileId& folder) EXCLUDES(writeMu_, mu_);
  // Replaces both pins of a Job (a zero identity: not pinned, to be taken
  // when the worker first finds the folder) and writes the file.
  Status repin(const std::string& id, const FileId& source, const FileId& destination)
      EXCLUDES(writeMu_, mu_);
  // Forgets a deleted Job's pins and place.
  Status forget(const std::string& id) EXCLUDES(writeMu_, mu_);

  void publish(const std::string& id, FolderPlace place) EXCLUDES(mu_);
  void withdraw(const std::string& id) EXCLUDES(mu_);
  // The published places of the running Jobs, by Job ID.
  std::map<std::string, FolderPlace> places() const EXCLUDES(mu_);
  // Whether the running Jobs' copies lead back into id's own source
  // (checkLoops, from id's published place).
  Status checkLoopsThrough(const std::string& id) const EXCLUDES(mu_);

 private:
  struct Pins {
    FileId source, destination;
  };
  Status write() REQUIRES(writeMu_) EXCLUDES(mu_);

  Env* const env_;
  const std::string path_;
  Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::map<std::string, Pins> pins_ GUARDED_BY(mu_);
  std::map<std::string, FolderPlace> places_ GUARDED_BY(mu_);
};

// The texts of a Job's folder that is not the one set up, or missing.
std::string notTheFolderSetUp(const std::string& path);
std::string folderMissing(const std::string& path);

}  // namespace brantel
