#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/copy_state.h"
#include "core/engine/leftovers.h"
#include "core/engine/scan.h"
#include "core/engine/transfer.h"
#include "core/job_folders.h"
#include "core/records.h"
#include "core/vocabulary.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace brantel {

// What a Job's worker needs from the rest of the program. Every call takes
// the locks it needs; the worker holds none when it calls.
class WorkerHost {
 public:
  // Records one outcome in the activity log, Issues and counters.
  virtual void addEvent(Event e) = 0;
  // Whether an Issue is open under the Job and path.
  virtual bool HasIssue(const std::string& id, const std::string& path) const = 0;
  // The open Issues of Job id.
  virtual std::vector<Issue> IssuesOf(const std::string& id) const = 0;
  // Counts copies in progress over all Jobs (+1 when one starts, -1 when it ends).
  virtual void setCopying(int delta) = 0;

 protected:
  ~WorkerHost() = default;
};

// One enabled Job's worker: first removes the abandoned temporary files of
// copies from the destination (LeftoverSweep, which looks again every few
// minutes at what it could not remove yet), then
// polls the source once a second, waits until a
// file has settled (three passes with the same size and time, the time at
// least 2 s old), copies settled files that are not yet done one at a time,
// records each copy in the copy state and reports every outcome. A failed
// copy is retried after 2, 4, 8, 16, 32 and then every 64 seconds. A file
// that another program still has open for writing is no failure: it is
// tried again at the next pass.
//
// Thread rules: everything here belongs to the worker's own thread; the Job
// is a copy taken at start, so later changes take effect only through a
// restart of the worker.
class JobWorker {
 public:
  // generation: the Job's copy-state generation when the worker was started;
  // the worker's writes to the copy state are refused once it moved on.
  JobWorker(Job j, Env* env, Clock* clock, CopyState* state, JobFolders* folders, WorkerHost* host,
            uint64_t generation = CopyState::kAnyGeneration);

  // The loop; returns soon after ctx is raised: at once while it waits,
  // before each file and inside a copy.
  void run(std::stop_token ctx);

 private:
  // What the worker knows of one source file; kept for every file of the
  // source, so it holds only what the settling and the check for a copy
  // already done need.
  struct Sample {
    int64_t bytes = 0;  // the version seen in the last passes
    int64_t modified = 0;
    FileId id;  // the file the last pass saw
    int count = 0;
    uint32_t pass = 0;  // the last pass that saw the file
    // The copy state's record of this version, once looked up. Only this
    // worker changes its Job's records while it runs, so the copy stays true
    // until the file changes or this worker records it anew.
    bool recorded = false;
    bool recordIgnored = false;
    // Its copy was found in place in this run, and an Issue of the file
    // closed if one was open.
    bool confirmed = false;
    int64_t recordBytes = 0;
    int64_t recordModified = 0;
    // For a record of a copy: where it went, and the destination file as it
    // was when it was found to hold another source's copy, which the Job put
    // there after this one's.
    struct Copied {
      std::string target;
      bool superseded = false;
      FileInfo supersededAs;
    };
    std::unique_ptr<Copied> copied;
  };
  struct Retry {
    int attempt = 0;
    SteadyPoint after{};
    // A finished copy of this version that could not take its final name
    // (another program holds the file there), and since when: the next
    // attempts only rename it, for kKeepFor; then it is copied anew.
    std::string kept;
    SteadyPoint keptSince{};
  };

  // One pass over the source; false when cancelled.
  bool pass(std::stop_token ctx, SteadyPoint now);
  // Scans the source into seen_ (see(), marking each file with this pass);
  // returns false without a report when ctx was raised meanwhile (a scan
  // stops between folders). On failure reports it (at most every 30 s) and
  // returns false: a
  // destination inside the source as a failed transfer, any other failure as
  // an unreadable source, both under the Job's source folder. Entries
  // below the source that cannot be read are reported once each, and their
  // recovery when they can be read again.
  bool scan(std::stop_token ctx, SteadyPoint now);
  // Counts the passes that saw this version of a file.
  void see(const std::string& path, const FileInfo& info);
  // The failure that keeps this pass from copying anything, if any, and the
  // code it is reported with: a source or destination that is missing or is
  // not the folder that was set up (JobFolders pins each when it is first
  // found; the destination is made only then), a destination that is the
  // source or inside it, or a loop with other Jobs. Publishes where the
  // folders are.
  Status checkFolders(EventCode* code);
  // Looks a copy up the way it was made: below the destination folder, a
  // folder at a time, where the whole path cannot be looked up at once.
  Status lookUpCopy(const std::string& target, FileInfo* info);
  // A look-up in the destination that failed other than "not found": the
  // destination is reported once (every 30 s at most) under the source
  // folder, and files wait.
  void noteDestinationTrouble(const Status& why);
  // Removes a kept copy's temporary file.
  void dropKept(Retry& retry);
  void noteUnreadable(const std::vector<Unreadable>& entries);
  // Reports once per version a settled file that waits for a modification
  // time in the future.
  void noteFutureTime(const std::string& path, const Stamp& x, TimePoint now);
  // Records the first pass once; false (reported) when that failed.
  bool takeInFirstPass();
  // Reports that the source is readable again, where it was not.
  void noteRecovery();
  // Whether the version has settled: seen unchanged in enough passes, and
  // old enough.
  static bool settled(const Sample& sample, TimePoint now);
  // Whether this version is copied already and its copy still in place, or
  // is to be left alone.
  bool alreadyDone(const std::string& path, Sample& sample, const Stamp& x);
  // Notes once per run that this version's copy is in place, closing an
  // Issue of the file that is still open.
  void confirm(const std::string& path, Sample& sample, const Stamp& x);
  // Copies one file, records it in the copy state before it is put in place
  // (a copy in place is never unrecorded, whenever the process ends) and
  // reports the outcome; false when cancelled.
  bool copy(std::stop_token ctx, const std::string& path, Stamp x, Retry retry);
  // Reports a failed attempt and sets the file's back-off.
  void fail(const std::string& path, Retry retry, Event e, EventCode code, const Status& why);
  // A file that another program holds open (still being written) waits
  // like an unsettled one; one that stays held for 10 minutes is reported,
  // once, while it keeps waiting.
  void noteBusy(const std::string& path, const Stamp& x, const Status& why);
  // When a copy replaced a destination file recorded for another source,
  // says so once.
  void noteReplaced(const std::string& path, const std::string& target);
  // Forgets the stability and back-off of files no longer in the source.
  void forgetVanished();

  Event jobEvent(const char* status, const char* code, std::string message = {}) const;

  const Job j_;
  Env* const env_;
  Clock* const clock_;
  CopyState* const state_;
  JobFolders* const folders_;
  WorkerHost* const host_;
  const uint64_t generation_;
  // The folders' pinned identities, as the last check found them.
  RootIds roots_;
  // The destination could not be looked up in this pass, or since the last
  // pass that could.
  bool destTroublePass_ = false;
  bool destTrouble_ = false;
  // The last pass found both folders to be the ones set up; the leftovers
  // of earlier runs have been swept since the worker started.
  bool foldersChecked_ = false;
  bool swept_ = false;

  // Every file of the source, as the scans see it; reused from pass to
  // pass, so that a pass allocates only for new files.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Sample, PathHash, std::equal_to<>> seen_;
  uint32_t passes_ = 0;  // scans begun; a Sample's pass names the last that saw it
  std::unordered_map<std::string, Retry> failed_;
  // Entries below the source reported as unreadable, until they recover.
  std::unordered_set<std::string> unreadable_;
  // Files that another program held open at their last attempt: since when,
  // and whether that was reported.
  struct Held {
    SteadyPoint since{};
    bool reported = false;
  };
  std::unordered_map<std::string, Held> held_;
  // Files reported for a modification time in the future, with that time.
  std::unordered_map<std::string, int64_t> future_;
  bool initialized_ = false;
  bool sourceBroken_ = false;
  SteadyPoint lastScan_{};
  LeftoverSweep leftovers_;
};

}  // namespace brantel
