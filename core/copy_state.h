#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/copy_records.h"
#include "core/records.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// What a scan found: full source path to the file's size and modification time.
using FileMap = std::unordered_map<std::string, Stamp>;

// The copy state, "state.json": for every Job whether its first pass has been
// taken in, and the Stamp of every source file it copied, skipped or was told
// to leave alone.
//
// Thread rules: readers take mu_ for in-memory work only. Every write of the
// file encodes the state under mu_ and writes it with mu_ released, so
// readers never wait for the disk; writeMu_ keeps whole writes in order, so
// the file never goes back to an older state.
class CopyState {
 public:
  CopyState(Env* env, std::string path) : env_(env), path_(std::move(path)) {}
  CopyState(const CopyState&) = delete;
  CopyState& operator=(const CopyState&) = delete;

  // Reads "state.json" (a missing file is an empty state) and upgrades
  // entries of the older form ("size", "mtime", "destination", "ignored")
  // once, keeping a backup of the file as it was. Start-up only.
  Status load() EXCLUDES(writeMu_, mu_);

  // The Stamp recorded for a Job's source path, if any.
  bool lookup(const std::string& id, const std::string& path, Stamp* out) const EXCLUDES(mu_);

  // The files a pass found: calls visit(path, stamp) for each.
  using FileList =
      std::function<void(const std::function<void(std::string_view, const Stamp&)>& visit)>;

  // Records a Job's first pass, unless one is recorded already: with
  // Existing off, every file present is marked to be left alone. On a failed
  // write nothing of it stays in memory either.
  Status initialize(const Job& j, const FileList& files) EXCLUDES(writeMu_, mu_);

  // A copy recorded in memory but not yet written, and how to undo it.
  struct Staged {
    std::string id;
    std::string path;
    bool had = false;  // whether an entry existed before
    Stamp previous;
  };
  // Records x in memory only.
  Staged stage(const std::string& id, const std::string& path, const Stamp& x) EXCLUDES(mu_);
  // Writes the state with every staged entry; on failure undoes them (newest
  // first) and returns the error.
  Status saveStaged(const std::vector<Staged>& staged) EXCLUDES(writeMu_, mu_);

  // A record of some Job's source file, as recordsWithTarget lists it.
  struct Record {
    std::string id;
    std::string path;
    Stamp stamp;
  };
  // Every record, of any Job, whose copy was written to target. Looks at
  // every record: for the rare case of one destination file fed by several
  // sources.
  std::vector<Record> recordsWithTarget(const std::string& target) const EXCLUDES(mu_);

  // Forgets everything of Job id and writes the state; the removal stays in
  // memory even when the write fails.
  Status discard(const std::string& id) EXCLUDES(writeMu_, mu_);

  // For a Job whose folders are the same folders under other names: every
  // record's source path under fromSource is moved under toSource, and every
  // target under fromDestination under toDestination; then the state is
  // written. The change stays in memory even when the write fails.
  Status rename(const std::string& id, const std::string& fromSource, const std::string& toSource,
                const std::string& fromDestination, const std::string& toDestination)
      EXCLUDES(writeMu_, mu_);

 private:
  // Writes the state as it is now. Takes mu_ only to encode it.
  Status write() REQUIRES(writeMu_) EXCLUDES(mu_);
  // The file's text, as encodeState writes the same records.
  std::string encode() REQUIRES(mu_);
  void take(const State& state) REQUIRES(mu_);

  Env* const env_;
  const std::string path_;

  Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  // The copy state's two maps: Job ID to whether its first pass is taken
  // in, and Job ID to its records.
  std::map<std::string, bool, std::less<>> initialized_ GUARDED_BY(mu_);
  std::map<std::string, CopyRecords, std::less<>> done_ GUARDED_BY(mu_);
};

}  // namespace brantel
