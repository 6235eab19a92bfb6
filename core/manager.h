#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/copy_state.h"
#include "core/engine/check.h"
#include "core/engine/job_worker.h"
#include "core/engine/workers.h"
#include "core/history.h"
#include "core/job_folders.h"
#include "core/job_rules.h"
#include "core/job_store.h"
#include "core/queue.h"
#include "core/records.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// The one owner of the program's live state, and the face the service and
// the program see. It holds named parts, each with its own locks beside its
// data, and adds what spans them: Job changes, which restart workers and may
// discard copy state or close Issues, and the recording of Events, which
// stamps them and reads the notification settings.
//
//   Settings   language and notification settings        core/settings.h
//   JobStore   the Jobs, in stored order ("jobs.json")   core/job_store.h
//   CopyState  what each Job has copied ("state.json")   core/copy_state.h
//   History    the activity log, recent Events, Issues,  core/history.h
//              day counters and the log's checkpoint
//   Workers    one JobWorker thread per running Job      core/engine/workers.h
//   (Job changes are in core/manager_jobs.cc; JobWorker, the loop of one
//   Job, is core/engine/job_worker.h.)
//
// Lock order: jobChange_, then a part's write lock (the Jobs', the copy
// state's, the settings', the log's or the checkpoint's), then any part's
// data lock. Data locks are held for in-memory work only, so readers (the
// page, the tray) never wait for a disk write; no thread is waited for while
// a lock other than jobChange_ is held. The History writes its checkpoint on
// a thread of its own.
class Manager final : public WorkerHost, public EventReader {
 public:
  struct Options {
    Env* env = Env::Default();
    Clock* clock = Clock::Real();
  };

  static constexpr size_t kRecentLimit = History::kRecentLimit;
  static constexpr size_t kSignalCapacity = 256;
  static constexpr size_t kMaxLogLine = History::kMaxLine;

  // Creates the data folder dir (owner only), loads settings, Jobs and copy
  // state, upgrades older file forms once (with backups), and rebuilds the
  // recent Events, Issues and day counters from the activity log: from its
  // checkpoint and the lines after it when the checkpoint matches the log,
  // else from the whole log. Neither dir nor the Env is handed out again:
  // whoever made the Manager knows both.
  static Status NewManager(const std::string& dir, std::unique_ptr<Manager>* out, Options options);
  static Status NewManager(const std::string& dir, std::unique_ptr<Manager>* out) {
    return NewManager(dir, out, Options{});
  }

  // Stops every worker still running, folds the copy state's journal into
  // "state.json" when that is cheap, and brings the activity log's
  // checkpoint up to date.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Activity log, Issues and statistics ----

  // Stamps x.Time, appends x to the activity log (flushed to stable
  // storage), then updates the recent list, Issues and counters and offers a
  // Signal to signals(), in the log's order. A failed log write is noted in
  // the message, never fatal. The caller holds no lock.
  void addEvent(Event x) override;

  std::vector<Job> Jobs() const { return jobs_.list(); }           // stored order; empty: none
  std::vector<Event> Events() const { return history_.Events(); }  // newest first
  std::vector<Issue> Issues() const { return history_.Issues(); }  // latest failure first
  brantel::Stats Stats() const;
  bool HasIssue(const std::string& id, const std::string& path) const override {
    return history_.HasIssue(id, path);
  }
  std::vector<Issue> IssuesOf(const std::string& id) const override {
    return history_.IssuesOf(id);
  }
  // The whole activity history as stored, oldest first (the export); takes
  // no lock of the Manager's, so Events may be added meanwhile.
  Status forEachEvent(const std::function<bool(const Event&)>& fn) const override {
    return history_.forEachEvent(fn);
  }
  // The test of a pair of folders that the page offers before a Job is
  // saved (core/engine/check.h), through the Manager's Env.
  CheckResult CheckPaths(const std::string& source, const std::string& destination) const {
    return brantel::CheckPaths(env_, source, destination);
  }
  // Closes the Issue at the user's request ("KAPATILDI" / "dismissed");
  // "issue not found" when none is open under the key.
  Status Dismiss(const std::string& id, const std::string& path);
  void setCopying(int delta) override;
  // Signals for the tray side: filled without waiting (a full queue drops
  // them); read by one consumer.
  BoundedQueue<Signal>& signals() { return signals_; }

  // ---- Job and settings changes ----
  // Whole Job changes run one at a time (jobChange_), so a Job never gets a
  // second worker.

  Status SaveJob(Job j) EXCLUDES(jobChange_);
  Status DeleteJob(const std::string& id) EXCLUDES(jobChange_);
  std::string Language() const { return settings_.Language(); }
  Status SaveLanguage(const std::string& x) { return settings_.SaveLanguage(x); }
  brantel::AlertSettings AlertSettings() const { return settings_.AlertSettings(); }
  Status SaveAlerts(const brantel::AlertSettings& x) { return settings_.SaveAlerts(x); }

  // ---- Workers ----

  // How long a Job change waits, without holding jobChange_, for the worker
  // it stopped (its successor starts when that worker has ended, however
  // long a share holds it), and for a look at the folders of the Job being
  // saved: a share that does not answer within it is taken by the names of
  // its folders.
  static constexpr std::chrono::milliseconds kJobChangeWait{1000};
  static constexpr std::chrono::milliseconds kFolderLookWait{2000};
  // No bound: for tests and benchmarks, whose workers are never held.
  static constexpr std::chrono::milliseconds kWaitAsLongAsNeeded = std::chrono::hours(24 * 365);

  // Starts the worker of Job id if the Job exists and is enabled and has
  // none (when its worker is still stopping, once that one has ended).
  void start(const std::string& id);
  // Stops the worker of Job id, if any, and waits at most limit until its
  // loop has ended; true when it has.
  bool stop(const std::string& id, std::chrono::milliseconds limit = kWaitAsLongAsNeeded)
      EXCLUDES(jobChange_) {
    return workers_.stop(id, limit);
  }
  void StartAll() EXCLUDES(jobChange_);
  // Asks every worker to stop at once and waits at most limit for them all.
  // False when a worker is still held (in a call into a share that does not
  // answer), or a look at a saved Job's folders is: the Manager must then
  // not be destroyed, since that waits for every worker and look; the
  // process ends without it (what that worker was doing is cancelled work,
  // and nothing half-done is under a final name).
  bool StopAll(std::chrono::milliseconds limit = kWaitAsLongAsNeeded) EXCLUDES(jobChange_);

  // Writes the activity log's checkpoint when lines are not covered by it,
  // so that the next start reads only what comes after. For shutdown, once
  // the workers have stopped; a failure is not reported (the next start then
  // reads more of the log).
  void saveCheckpoint() { history_.saveCheckpoint(); }

  // The copy state's record of a source file of Job id.
  bool oldStamp(const std::string& id, const std::string& path, Stamp* out) const {
    return state_.lookup(id, path, out);
  }
  // Number of activity lines the start-up replay skipped as unreadable.
  size_t skippedLines() const { return history_.skippedLines(); }
  // Number of activity lines read at start-up: those after the checkpoint
  // when it matched the log, else all.
  size_t replayedLines() const { return history_.replayedLines(); }

 private:
  Manager(const std::string& dir, Options options);

  Status load();
  // Closes (as dismissed) the open Issues of Job id whose source lies at or
  // below folder (every Issue of the Job when folder is empty): no worker
  // will ever close them. The Job's worker must be stopped.
  void closeIssuesBelow(const std::string& id, const std::string& folder) REQUIRES(jobChange_);
  // placeFolders(j) through the Manager's Env, given at most
  // kFolderLookWait: a look at a share that does not answer goes on, on a
  // thread of its own, after this returns false; *out then holds the Job's
  // folders by name (namedPlace). The Manager's end waits for such looks;
  // StopAll reports them as not ended.
  bool placeFoldersWithin(const Job& j, FolderPlace* out) EXCLUDES(looksMu_);
  // The parts of SaveJob and DeleteJob that hold jobChange_; they ask the
  // Job's worker to stop and do not wait for it. place: the saved Job's
  // folders, looked up (looked) or known by name only.
  Status saveJob(Job* j, const FolderPlace& place, bool looked) EXCLUDES(jobChange_);
  Status deleteJob(const std::string& id) EXCLUDES(jobChange_);

  // Constant after construction.
  Env* const env_;
  Clock* const clock_;

  Settings settings_;
  JobStore jobs_;
  CopyState state_;
  JobFolders folders_;
  BoundedQueue<Signal> signals_{kSignalCapacity};
  History history_;  // offers to signals_
  std::atomic<int> copying_{0};

  // Held by a whole Job change, so that Job changes run one at a time.
  Mutex jobChange_;

  // Last, so that it is destroyed first: workers use every part above.
  Workers workers_{clock_};
  // Looks at saved Jobs' folders still under way.
  Mutex looksMu_;
  CondVar looksEnded_;
  int looks_ GUARDED_BY(looksMu_) = 0;
};

}  // namespace brantel
