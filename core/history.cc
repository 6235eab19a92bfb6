/*
 * History's open() rebuilds memory by replaying the log, starting at the checkpoint's offset when
 * one loads, and only then starts the writer thread. Each append() runs its bookkeeping inside the
 * log's record callback, counts the line and sets asked_ when a write is due. writeLoop sleeps on
 * changed_ until asked_ or a stop, then calls writeCheckpoint under writeMu_. writeCheckpoint
 * takes the log end, the snapshot and an open file inside the log's atEnd lock, and saves after
 * leaving it. The line counts and flags under mu_ tie these threads together, and waitIdle waits
 * on them.
 */
#include "core/history.h"

#include "core/data_folder.h"

namespace brantel {

History::History(Env* env, Clock* clock, const std::string& dir, BoundedQueue<Signal>* signals)
    : env_(env),
      clock_(clock),
      signals_(signals),
      log_(env, dataFilePath(dir, DataFile::kActivity)),
      activity_(clock),
      checkpoint_(env, dataFilePath(dir, DataFile::kCheckpoint),
                  dataFilePath(dir, DataFile::kActivity)) {}

History::~History() { close(); }

Status History::open() {
  {
    MutexLock lock(&mu_);
    // Set before any append, so the time trigger counts from open() rather than from a default
    // point.
    lastWrite_ = clock_->steadyNow();
  }
  CheckpointData start;
  const bool resume = checkpoint_.load(&start);
  // Replay adds the lines it skips to this count, so it starts from what the checkpoint already
  // counted.
  skipped_ = resume ? start.skipped : 0;
  size_t lines = 0;
  Status s = activity_.replay(log_, resume ? start.mark.offset : 0, resume ? &start.state : nullptr,
                              &skipped_, &lines);
  if (!s.ok()) return s;
  // Only this replay's lines count: with a checkpoint at 3 skipped, 100 lines read and skipped_
  // ending at 5, replayed_ is 102.
  replayed_ = lines + (skipped_ - (resume ? start.skipped : 0));
  {
    MutexLock lock(&mu_);
    lines_ = replayed_;
    asked_ = lines_ >= dueAt_;
    accepting_ = true;
  }
  // Started only after a successful replay; on an error no thread runs, and close() checks
  // joinable() for that.
  writer_ = std::jthread([this](std::stop_token stop) { writeLoop(stop); });
  return Status();
}

Signal History::append(Event& x, const AlertSettings& alerts) {
  Signal sig;
  // The callback runs under the log's lock after the line is written; end is the offset after it,
  // or kUnknownEnd once a write failed.
  log_.record(x, [&](const Event& recorded, int64_t end) {
    sig = activity_.record(recorded, alerts);
    // Offered after every Event, also an empty one, so that the tray
    // refreshes after each.
    if (signals_ != nullptr) signals_->tryPush(sig);

    MutexLock lock(&mu_);
    lines_++;
    // lines_ still grows in every case, so a later write covers these lines too.
    if (!accepting_ || asked_ || writing_ || end == ActivityLog::kUnknownEnd) return;
    if (lines_ >= dueAt_ || clock_->steadyNow() - lastWrite_ >= kEveryTime) {
      asked_ = true;
      changed_.notifyAll();
    }
  });
  return sig;
}

void History::writeLoop(std::stop_token stop) {
  // The notify is taken under mu_ so that it cannot fall between the loop's check of stop and its
  // wait.
  std::stop_callback wake(stop, [this] {
    MutexLock lock(&mu_);
    changed_.notifyAll();
  });
  for (;;) {
    {
      MutexLock lock(&mu_);
      while (!asked_ && !stop.stop_requested()) changed_.wait(&mu_);
      // A stop wins over a pending request; clearing asked_ and notifying lets waitIdle return.
      if (stop.stop_requested()) {
        // close() writes what was asked for.
        asked_ = false;
        accepting_ = false;
        changed_.notifyAll();
        return;
      }
    }
    // Taken after mu_ is released, as the lock order puts writeMu_ first.
    MutexLock write(&writeMu_);
    writeCheckpoint();
  }
}

void History::writeCheckpoint() {
  CheckpointData c;
  OpenLog file;
  Status opened;
  int64_t end = ActivityLog::kUnknownEnd;
  size_t lines = 0;
  bool begun = false;
  // The end, the state and the file's length are taken while no line can be
  // appended, so that the three agree.
  log_.atEnd([&](int64_t atEnd) {
    {
      MutexLock lock(&mu_);
      asked_ = false;
      // No new line since the last saved write, or an unknown end: nothing is written, and the
      // notify lets waitIdle see asked_ cleared.
      if (atEnd == ActivityLog::kUnknownEnd || lines_ == covered_) {
        changed_.notifyAll();
        return;
      }
      begun = writing_ = true;
      lastWrite_ = clock_->steadyNow();
      lines = lines_;
    }
    end = atEnd;
    // Opened under the log's lock, so that the file's length matches end.
    opened = openLog(env_, checkpoint_.logPath(), &file);
    if (!opened.ok()) return;
    c.state = activity_.snapshot();
    c.skipped = skipped_;
  });
  if (!begun) return;
  // The slow save runs outside the log's lock; a failed open becomes the result.
  Status s = opened.ok() ? checkpoint_.save(file, end, &c) : opened;
  MutexLock lock(&mu_);
  writing_ = false;
  // covered_ advances only on success, so the next request writes again.
  if (s.ok()) covered_ = lines;
  // A failed write is tried again after as many lines again, or the time.
  dueAt_ = lines + kEveryLines;
  changed_.notifyAll();
}

void History::saveCheckpoint() {
  MutexLock write(&writeMu_);
  writeCheckpoint();
}

void History::waitIdle() {
  MutexLock lock(&mu_);
  while (asked_ || writing_) changed_.wait(&mu_);
}

void History::close() {
  // Also reached from the destructor after an explicit close(); the thread is joined only once.
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  {
    MutexLock lock(&mu_);
    accepting_ = false;
  }
  saveCheckpoint();
}

}  // namespace brantel
