#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/activity.h"
#include "core/activity_checkpoint.h"
#include "core/activity_log.h"
#include "core/queue.h"
#include "core/records.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// The activity history: the activity file ("activity.jsonl"), what it adds
// up to now (the recent Events, the open Issues and the day counters, see
// core/activity.h) and its checkpoint ("activity-checkpoint.json", see
// core/activity_checkpoint.h). Every Event goes through append(), which
// writes its line and then takes it into memory, so that memory holds what a
// reading of the file gives, in the file's order.
//
// The checkpoint is written by a thread of the History's own, never by a
// caller of append() or of a reader: after every kEveryLines lines (those
// read at start-up count), at least every kEveryTime while lines arrive, and
// once more, on the caller's thread, by saveCheckpoint() and close(). What it
// holds and the log offset it covers are taken together under the log's
// lock; the file is digested, encoded and written without it, so appends go
// on meanwhile. Once an append of this process failed, no checkpoint is
// written any more: the file no longer gives what memory holds.
//
// Thread rules: open() runs once, before any other call. append() calls run
// one at a time under the log's lock and may come from any thread; readers
// take only the Activity's lock, for in-memory work, and never wait for a
// disk write. Lock order: writeMu_, then the log's lock, then mu_ or the
// Activity's lock (never both at once).
class History final : public EventReader {
 public:
  static constexpr size_t kRecentLimit = Activity::kRecentLimit;
  static constexpr size_t kMaxLine = ActivityLog::kMaxLine;
  static constexpr size_t kEveryLines = 10000;
  static constexpr std::chrono::minutes kEveryTime{10};

  // The history in the data folder dir. signals, when given, is offered the
  // Signal of every append while the log's lock is still held, so that it
  // receives them in the log's order; a full queue drops them.
  History(Env* env, Clock* clock, const std::string& dir, BoundedQueue<Signal>* signals = nullptr);
  // close().
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Rebuilds what the log adds up to: from the checkpoint and the lines
  // after it when the checkpoint matches the log, else from the whole log.
  // A reading of kEveryLines lines or more asks for a checkpoint at once, so
  // that a crash does not cost the next start the same reading again. Then
  // starts the checkpoint's thread. A read error of the log, or a line
  // longer than kMaxLine, is returned.
  Status open() EXCLUDES(mu_);

  // Appends x to the log (flushed to stable storage), then takes it in: the
  // recent list, Issues and counters. Returns the Signal for the tray (an
  // empty one when there is nothing particular to say). A failed log write
  // is noted in x.Message ("; LOG WRITE FAILED: ..."), never fatal. x.Time
  // is written as the caller set it. May ask the checkpoint's thread for a
  // write; never writes one itself.
  Signal append(Event& x, const AlertSettings& alerts) EXCLUDES(mu_);

  // Newest first.
  std::vector<Event> Events() const { return activity_.Events(); }
  // Latest failure first.
  std::vector<Issue> Issues() const { return activity_.Issues(); }
  // The open Issues of Job id, in no particular order.
  std::vector<Issue> IssuesOf(const std::string& id) const { return activity_.IssuesOf(id); }
  bool HasIssue(const std::string& id, const std::string& path) const {
    return activity_.HasIssue(id, path);
  }
  std::optional<Issue> findIssue(const std::string& id, const std::string& path) const {
    return activity_.findIssue(id, path);
  }
  // Today's counters (by the local date of the clock) and the open Issues.
  Activity::Counts counts() const { return activity_.counts(); }
  // The whole log as stored, read without any lock of the History.
  Status forEachEvent(const std::function<bool(const Event&)>& fn) const override {
    return log_.forEachEvent(fn);
  }

  // Number of log lines open() skipped as unreadable, those covered by the
  // checkpoint included.
  size_t skippedLines() const { return skipped_; }
  // Number of log lines open() read: those after the checkpoint when it
  // matched the log, else all.
  size_t replayedLines() const { return replayed_; }

  // Writes the checkpoint on the caller's thread when lines are not covered
  // by the last one, after a write of the checkpoint's thread in progress
  // has ended. A failure is not reported (the next start then reads more of
  // the log).
  void saveCheckpoint() EXCLUDES(writeMu_, mu_);
  // Blocks until the checkpoint's thread has no write asked for or in
  // progress.
  void waitIdle() EXCLUDES(mu_);
  // Stops the checkpoint's thread (a write in progress ends first), then
  // saveCheckpoint(). For shutdown, once nothing appends any more; appends
  // after it still reach the log but ask for no checkpoint.
  void close() EXCLUDES(writeMu_, mu_);

 private:
  void writeLoop(std::stop_token stop) EXCLUDES(writeMu_, mu_);
  // Writes a checkpoint of the log as it ends now, if any line is not
  // covered and the end is known.
  void writeCheckpoint() REQUIRES(writeMu_) EXCLUDES(mu_);

  // Constant after construction.
  Env* const env_;
  Clock* const clock_;
  BoundedQueue<Signal>* const signals_;

  ActivityLog log_;
  Activity activity_;
  const ActivityCheckpoint checkpoint_;
  size_t skipped_ = 0;   // written by open() only
  size_t replayed_ = 0;  // written by open() only

  // Held for a whole checkpoint write, so that two never overlap.
  Mutex writeMu_ ACQUIRED_BEFORE(mu_);

  // When the checkpoint is due. Lines are counted since open(), those read
  // by it after the checkpoint included.
  mutable Mutex mu_;
  CondVar changed_;                             // asked_ or writing_ changed, or stop
  size_t lines_ GUARDED_BY(mu_) = 0;            // lines read and appended
  size_t covered_ GUARDED_BY(mu_) = 0;          // of lines_, those the file covers
  size_t dueAt_ GUARDED_BY(mu_) = kEveryLines;  // lines_ that asks for a write
  SteadyPoint lastWrite_ GUARDED_BY(mu_){};     // the last write's start
  bool asked_ GUARDED_BY(mu_) = false;          // a write is asked for, not begun
  bool writing_ GUARDED_BY(mu_) = false;        // a write has begun, not ended
  bool accepting_ GUARDED_BY(mu_) = false;      // the thread runs

  // Last, so that it stops before any part above goes away.
  std::jthread writer_;
};

}  // namespace brantel
