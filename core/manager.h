#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/queue.h"
#include "core/records.h"
#include "core/times.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace brantel {

// What a scan found: full source path to the file's size and modification time.
using FileMap = std::unordered_map<std::string, Stamp>;

// The one owner of the program's live state: Jobs, copy state, recent
// activity, open Issues, day counters, settings and running workers.
//
// Lock order: jobChange_, then logmu_ or stateWrite_, then mu_. Nobody appends an Event or
// waits for a worker while holding mu_. Readers get copies; the maps are
// never handed out.
class Manager {
 public:
  struct Options {
    Env* env = Env::Default();
    Clock* clock = Clock::Real();
  };

  static constexpr size_t kRecentLimit = 500;
  static constexpr size_t kSignalCapacity = 256;
  static constexpr size_t kMaxLogLine = 4 * 1024 * 1024;

  // Creates the data folder dir (owner only), loads settings, Jobs and copy
  // state, upgrades older file forms once (with backups), and replays the
  // whole activity log into Issues and day counters.
  static Status NewManager(const std::string& dir, std::unique_ptr<Manager>* out,
                           Options options);
  static Status NewManager(const std::string& dir, std::unique_ptr<Manager>* out) {
    return NewManager(dir, out, Options{});
  }

  // Stops every worker still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& data() const { return data_; }
  Env* env() const { return env_; }
  Clock* clock() const { return clock_; }

  // ---- Activity log, Issues and statistics ----

  // Stamps x.Time, appends x to "activity.jsonl" (flushed to stable storage),
  // adds it to the recent list, updates Issues and counters, and offers a
  // Signal. A failed log write is noted in the message, never fatal.
  // Takes logmu_, then mu_; the caller holds neither.
  void addEvent(Event x);
  // Updates Issues and counters for x and decides the notification.
  // Requires mu_ (or the single-threaded load).
  Signal account(const Event& x, bool historical);
  // Open Issues of Job id. Requires mu_.
  int countIssues(const std::string& id) const;

  std::vector<Job> Jobs() const;                 // stored order; empty: none
  std::vector<Event> Events() const;             // newest first
  std::vector<Issue> Issues() const;             // latest failure first
  brantel::Stats Stats() const;
  bool HasIssue(const std::string& id, const std::string& path) const;
  Status Dismiss(const std::string& id, const std::string& path);
  void setCopying(int delta);
  BoundedQueue<Signal>& signals() { return signals_; }

  // ---- Job and settings changes ----

  Status SaveJob(Job j);
  Status DeleteJob(const std::string& id);
  std::string Language() const;
  Status SaveLanguage(const std::string& x);
  brantel::AlertSettings AlertSettings() const;
  Status SaveAlerts(const brantel::AlertSettings& x);

  // ---- Workers and copy state ----

  // Starts the worker of Job id if the Job exists, is enabled and has none.
  void start(const std::string& id);
  // Stops the worker of Job id, if any, and waits until its loop has ended.
  void stop(const std::string& id);
  void StartAll();
  void StopAll();

  // The worker's loop; returns when stop is requested.
  void monitor(std::stop_token ctx, const Job& j);

  // Records the Job's first pass (Existing off: everything present is marked
  // to be left alone) and saves the state. Holds mu_ across the save.
  Status initialize(const Job& j, const FileMap& files);
  bool oldStamp(const std::string& id, const std::string& path, Stamp* out) const;
  // Records x for the path and saves the state; on failure the entry is
  // restored. Holds mu_ across the save.
  Status commit(const std::string& id, const std::string& path, const Stamp& x);

  // Copies recorded in memory but not yet saved, in the order recorded. A
  // worker stages several copies and saves them with one write of
  // "state.json" when that write would otherwise dominate the copying.
  struct Staged {
    std::string id;
    std::string path;
    bool had = false;  // whether an entry existed before
    Stamp previous;
  };
  // Records x in memory only; the returned record undoes it.
  Staged stage(const std::string& id, const std::string& path, const Stamp& x);
  // Saves the state with every staged entry; on failure undoes the staged
  // entries (newest first) and returns the error.
  Status saveStaged(const std::vector<Staged>& staged);

  // Number of Events the log replay skipped as unreadable (diagnostics for tests).
  size_t skippedLines() const { return skippedLines_; }

 private:
  explicit Manager(std::string dir, Options options);

  Status load();
  Status loadLanguage();
  Status loadAlerts();
  Status loadJobs();
  Status loadState();
  Status replayActivity();
  Status saveState();  // requires mu_
  // Writes the copy state, encoded under mu_ but written to disk with mu_
  // released, so readers never wait for the disk. Requires stateWrite_ and
  // lock holding mu_; returns with mu_ held again.
  Status writeState(std::unique_lock<std::mutex>& lock);
  std::string path(const char* name) const;
  static std::string keyOf(const std::string& id, const std::string& source);

  // Constant after construction.
  const std::string data_;
  Env* const env_;
  Clock* const clock_;

  // Serialises whole Job changes, so a Job never gets a second worker.
  mutable std::mutex jobChange_;
  // Serialises whole addEvent calls: the file order equals the memory order.
  mutable std::mutex logmu_;
  bool logTorn_ = false;  // guarded by logmu_: the log may end without a line feed

  // Keeps whole writes of "state.json" in order, so that the file on disk
  // never goes back to an older state. Taken before mu_.
  std::mutex stateWrite_;

  mutable std::mutex mu_;
  // State below is guarded by mu_.
  std::vector<Job> jobs_;
  State state_;
  std::deque<Event> recent_;  // oldest first, at most kRecentLimit
  std::map<std::string, std::unique_ptr<std::jthread>> workers_;
  std::string language_ = "tr";
  brantel::AlertSettings alerts_;
  std::unordered_map<std::string, brantel::Issue> issues_;
  std::map<std::string, int> successes_;
  std::map<std::string, int> failures_;
  std::map<std::string, TimePoint> lastPopup_;
  int copying_ = 0;
  mutable DayCache days_;

  BoundedQueue<Signal> signals_{kSignalCapacity};
  size_t skippedLines_ = 0;  // written during load only
};

// Reads one activity line (also the older form with "filename", "size" and
// "durationMs"). Empty or malformed lines give an error.
Status parseEvent(std::string_view line, Event* out);

// Writes original to path with ".json" replaced by ".v1.json", unless that
// file exists already (or its existence cannot be determined).
Status backup(Env* env, const std::string& path, const std::string& original);

// Reads a file line by line: a line ends at a line feed, a carriage return
// before it is dropped, a last line without a line feed counts. Lines longer
// than maxLine end the reading with an error. fn returns false to stop early.
Status forEachLine(Env* env, const std::string& path, size_t maxLine,
                   const std::function<bool(std::string_view)>& fn);

}  // namespace brantel
