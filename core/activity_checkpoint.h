#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/activity.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file_id.h"
#include "platform/mutex.h"

namespace brantel {

// Which bytes a checkpoint covers: the activity file's first offset bytes,
// the file they were read from, and a digest of them. The digest covers the
// length, the first and the last 64 KiB and 4 KiB at each of 32 places in
// between, so that it costs the same for any length of log, while a log
// truncated, rewritten or replaced by another file is told apart. A log that
// ends at the mark also keeps its modification time, which an edit of bytes
// between the digested places changes.
struct LogMark {
  int64_t offset = 0;
  FileId id;
  std::string digest;    // 64 lowercase hexadecimal characters
  int64_t modified = 0;  // the file's, when it ended at offset; else 0

  bool operator==(const LogMark&) const = default;
};

// Marks the first offset bytes of the file at path as it is now. Fails when
// the file is shorter, when the byte before offset is not a line feed (the
// mark must end at the end of a line), and, with exact, when the file is
// longer than offset.
Status markLog(Env* env, const std::string& path, int64_t offset, bool exact, LogMark* out);

// The checkpoint file: a mark and the Snapshot that the marked bytes add up
// to, with the number of unreadable lines among them. Its last member is a
// SHA-256 of everything before it, so that a damaged file is never taken.
struct CheckpointData {
  LogMark mark;
  size_t skipped = 0;
  Activity::Snapshot state;
};
std::string encodeCheckpoint(const CheckpointData& c);
Status decodeCheckpoint(std::string_view text, CheckpointData* out);
// The same, working in text's own buffer, which it changes; without a copy
// when its capacity leaves kCheckpointPadding bytes beyond its end.
Status decodeCheckpoint(std::string&& text, CheckpointData* out);
extern const size_t kCheckpointPadding;

// Keeps the checkpoint of the activity log, "activity-checkpoint.json": read
// once at start-up, written again after every kEveryLines lines, at least
// every kEveryTime while lines arrive, and at shutdown, always through a
// ".part" file and a rename. A checkpoint is a shortcut only: one that is
// missing, damaged or does not match the log is not used, and one that
// cannot be written is tried again later; neither is ever reported.
//
// Thread rules: noteLines and save run under the activity log's lock
// (ActivityLog::record's publish or atEnd), so that the log's end and the
// Activity's state agree; mu_ only guards the counters. Lock order: the
// log's lock, then mu_, then the Activity's.
class ActivityCheckpoint {
 public:
  static constexpr size_t kEveryLines = 10000;
  static constexpr std::chrono::minutes kEveryTime{10};

  ActivityCheckpoint(Env* env, Clock* clock, std::string path, std::string logPath)
      : env_(env), clock_(clock), path_(std::move(path)), logPath_(std::move(logPath)) {}
  ActivityCheckpoint(const ActivityCheckpoint&) = delete;
  ActivityCheckpoint& operator=(const ActivityCheckpoint&) = delete;

  // Reads the checkpoint and checks it against the log as it is now; false
  // when it cannot be used, and the log is to be read from its start.
  bool load(CheckpointData* out) EXCLUDES(mu_);

  // Notes that n lines beyond the checkpoint were read or appended, and
  // writes a checkpoint when enough have gathered. end as
  // ActivityLog::record gives it.
  void noteLines(size_t n, int64_t end, const Activity& activity, size_t skipped) EXCLUDES(mu_);
  // Writes a checkpoint when any line is not covered by the last one.
  void save(int64_t end, const Activity& activity, size_t skipped) EXCLUDES(mu_);

 private:
  void write(int64_t end, const Activity& activity, size_t skipped) REQUIRES(mu_);

  Env* const env_;
  Clock* const clock_;
  const std::string path_;
  const std::string logPath_;

  Mutex mu_;
  size_t uncovered_ GUARDED_BY(mu_) = 0;      // lines not covered by the file
  size_t due_ GUARDED_BY(mu_) = kEveryLines;  // uncovered_ that asks for a write
  SteadyPoint lastWrite_ GUARDED_BY(mu_){};
  bool timed_ GUARDED_BY(mu_) = false;  // lastWrite_ is set
};

}  // namespace brantel
