#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// The activity file "activity.jsonl": one compact Event per line, each ended
// by a line feed, only ever appended. It is opened anew for every append and
// held open by nobody in between.
//
// Thread rules: record() calls run one at a time under mu_, so the order of
// the lines equals the order in which record() published its Events. Readers
// (forEachEvent) take no lock: a line caught half-written is skipped.
class ActivityLog {
 public:
  // The longest line that is read; a longer one ends the reading.
  static constexpr size_t kMaxLine = 4 * 1024 * 1024;

  ActivityLog(Env* env, std::string path) : env_(env), path_(std::move(path)) {}
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  const std::string& path() const { return path_; }

  // Appends x as one line, flushed to stable storage before publish runs. A
  // failure to open, write, flush or close is never fatal: x.Message gets
  // "; LOG WRITE FAILED: " and the error's text (the line, if any of it was
  // written, keeps the message unchanged). Then publish(x) runs while mu_ is
  // still held, so whatever it records keeps the file's order; publish may
  // take locks that come after mu_.
  void record(Event& x, const std::function<void(const Event&)>& publish) EXCLUDES(mu_);

  // Reads the whole file once, at start-up, before any record(); takes no
  // lock. Each line is parsed into the Event that slot() returns (so that a
  // caller keeping the last lines spares a copy per line), and fn receives
  // it when the line was readable; unreadable lines are counted in *skipped.
  // A missing file is no error; a read error or a line longer than kMaxLine
  // is. Also notes whether the file ends in the middle of a line, so that
  // the next append ends that line first.
  Status replay(const std::function<Event&()>& slot, const std::function<void(Event&)>& fn,
                size_t* skipped);

  // Reads the file as it is now: fn receives each readable Event in file
  // order until it returns false. A missing file gives a NotFound Status; a
  // line longer than kMaxLine ends the reading with an error.
  Status forEachEvent(const std::function<bool(const Event&)>& fn) const;

 private:
  Env* const env_;
  const std::string path_;

  Mutex mu_;
  // The file may end without a line feed (a crash or a failed write in the
  // middle of a line). Written by record() under mu_, and by the replay
  // before any record(), which takes no lock, so that its caller may hold
  // locks of its own.
  std::atomic<bool> torn_{false};
};

// Reads one activity line (also the older form with "filename", "size" and
// "durationMs"). Empty or malformed lines give an error.
Status parseEvent(std::string_view line, Event* out);

// Reads a file line by line: a line ends at a line feed, a carriage return
// before it is dropped, a last line without a line feed counts. Lines longer
// than maxLine end the reading with an error. fn returns false to stop early.
// *endsWithNewline (when given) tells whether the file's last byte was a line
// feed (true for an empty file).
Status forEachLine(Env* env, const std::string& path, size_t maxLine,
                   const std::function<bool(std::string_view)>& fn,
                   bool* endsWithNewline = nullptr);

}  // namespace brantel
