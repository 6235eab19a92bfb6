#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/records.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// The whole activity history as stored, for readers that go through all of
// it (the export).
class EventReader {
 public:
  // Reads the history as it is now: fn receives each readable Event, oldest
  // first, until it returns false; unreadable lines are passed over. A
  // missing file gives a NotFound Status; a line longer than the log's
  // kMaxLine ends the reading with an error. Holds one line in memory at a
  // time and takes no lock that a writer of the history holds, so the history
  // may grow meanwhile.
  virtual Status forEachEvent(const std::function<bool(const Event&)>& fn) const = 0;

 protected:
  ~EventReader() = default;
};

// The activity file "activity.jsonl": one compact Event per line, each ended
// by a line feed, only ever appended. It is opened anew for every append and
// held open by nobody in between.
//
// Thread rules: record() calls run one at a time under mu_, so the order of
// the lines equals the order in which record() published its Events. Readers
// (forEachEvent) take no lock: a line caught half-written is skipped.
class ActivityLog final : public EventReader {
 public:
  // The longest line that is read; a longer one ends the reading.
  static constexpr size_t kMaxLine = 4 * 1024 * 1024;

  ActivityLog(Env* env, std::string path) : env_(env), path_(std::move(path)) {}
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  const std::string& path() const { return path_; }

  // Appends x as one line (owner-only when the file is created), flushed to
  // stable storage before publish runs. A failure to open, write, flush or
  // close is never fatal: x.Message gets "; LOG WRITE FAILED: " and the
  // error's text (the line, if any of it was written, keeps the message
  // unchanged). Then publish(x, end) runs while mu_ is still held, so
  // whatever it records keeps the file's order; publish may take locks that
  // come after mu_. end is the length of the file once x was appended, or
  // kUnknownEnd once any write of this process failed or the file ends in
  // the middle of a line: from then on what memory holds is no longer what a
  // reading of the file would give.
  static constexpr int64_t kUnknownEnd = -1;
  void record(Event& x, const std::function<void(const Event&, int64_t end)>& publish)
      EXCLUDES(mu_);

  // Runs fn(end) under mu_, so that no line is appended meanwhile; end as
  // record() gives it to publish.
  void atEnd(const std::function<void(int64_t end)>& fn) EXCLUDES(mu_);

  // Reads the file from byte from (the start of a line) to its end, at
  // start-up, before any record(); takes no lock, so that its caller may
  // hold locks of its own. Each line is parsed into the Event that slot()
  // returns (so that a caller keeping the last lines spares a copy per
  // line), and fn receives it when the line was readable; unreadable lines
  // are counted in *skipped. A missing file is no error (when from is 0); a
  // read error or a line longer than kMaxLine is. Also notes where the file
  // ends and whether it ends in the middle of a line, so that the next
  // append ends that line first.
  Status replay(int64_t from, const std::function<Event&()>& slot,
                const std::function<void(Event&)>& fn, size_t* skipped);

  Status forEachEvent(const std::function<bool(const Event&)>& fn) const override;

 private:
  Env* const env_;
  const std::string path_;

  Mutex mu_;
  // Whether a write of this process failed.
  bool diverged_ GUARDED_BY(mu_) = false;
  // The file's length as this process read and wrote it. Written like torn_.
  std::atomic<int64_t> end_{0};
  // The file may end without a line feed (a crash or a failed write in the
  // middle of a line). Written by record() under mu_, and by the replay
  // before any record(), which takes no lock, so that its caller may hold
  // locks of its own.
  std::atomic<bool> torn_{false};
};

}  // namespace brantel
