#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/activity.h"
#include "platform/env.h"
#include "platform/file_id.h"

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

// The activity file opened for marking, with its details as they were when
// it was opened: a caller that must know the file's length at a chosen
// moment (with the log's lock held) opens it then and reads it later.
struct OpenLog {
  std::unique_ptr<ReadableFile> file;
  FileInfo info;
};
Status openLog(Env* env, const std::string& path, OpenLog* out);

// Marks the first offset bytes of the file as it was when it was opened.
// Fails when it was shorter, when the byte before offset is not a line feed
// (the mark must end at the end of a line), and, with exact, when it was
// longer than offset. Only bytes before offset are read, so lines appended
// since the opening change nothing.
Status markLog(OpenLog& log, int64_t offset, bool exact, LogMark* out);
// Both steps at once, on the file at path as it is now.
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

// The checkpoint file of the activity log, "activity-checkpoint.json",
// always written through a ".part" file and a rename. A checkpoint is a
// shortcut only: one that is missing, damaged or does not match the log is
// not used, and one that cannot be written is simply not there; neither is
// ever reported (the next start then reads more of the log). When to write
// one is its owner's decision (core/history.h).
//
// Thread rules: holds nothing but constants. Writes must not overlap (their
// ".part" files would collide): the owner runs them one at a time.
class ActivityCheckpoint {
 public:
  ActivityCheckpoint(Env* env, std::string path, std::string logPath)
      : env_(env), path_(std::move(path)), logPath_(std::move(logPath)) {}
  ActivityCheckpoint(const ActivityCheckpoint&) = delete;
  ActivityCheckpoint& operator=(const ActivityCheckpoint&) = delete;

  const std::string& logPath() const { return logPath_; }

  // Reads the checkpoint and checks it against the log as it is now; false
  // when it cannot be used, and the log is to be read from its start.
  bool load(CheckpointData* out) const;

  // Marks the first end bytes of log, opened when c->state was taken, and
  // writes c with that mark. Exact: a log that was longer then holds bytes
  // (another program's) that the state lacks, and fails.
  Status save(OpenLog& log, int64_t end, CheckpointData* c) const;

 private:
  Env* const env_;
  const std::string path_;
  const std::string logPath_;
};

}  // namespace brantel
