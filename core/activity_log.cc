#include "core/activity_log.h"

#include "core/data_folder.h"
#include "core/event_line.h"
#include "core/line_reader.h"
#include "core/records_json.h"

namespace brantel {

void ActivityLog::record(Event& x, const std::function<void(const Event&, int64_t end)>& publish) {
  MutexLock lock(&mu_);
  std::string line;
  // After a crash or a failed write in the middle of a line, the file may end
  // without a line feed; ending that line first keeps this Event readable.
  if (torn_.load()) line.push_back('\n');
  line += encodeEvent(x);
  line.push_back('\n');

  bool opened = false;
  Status s = env_->writeFileSynced(path_, WriteMode::kAppend, kPrivateFile, line, false, &opened);
  // Nothing was written when the file did not open, so the end stays as it was.
  if (opened) torn_.store(!s.ok());
  if (s.ok()) {
    end_.fetch_add(static_cast<int64_t>(line.size()));
  } else {
    diverged_ = true;
    x.Message += "; LOG WRITE FAILED: " + s.message();
  }
  publish(x, diverged_ || torn_.load() ? kUnknownEnd : end_.load());
}

void ActivityLog::atEnd(const std::function<void(int64_t end)>& fn) {
  MutexLock lock(&mu_);
  fn(diverged_ || torn_.load() ? kUnknownEnd : end_.load());
}

Status ActivityLog::replay(int64_t from, const std::function<Event&()>& slot,
                           const std::function<void(Event&)>& fn, size_t* skipped) {
  bool endsWithNewline = true;
  int64_t end = from;
  Status s = forEachLine(
      env_, path_, kMaxLine,
      [&](std::string_view line) {
        Event& x = slot();
        if (parseEvent(line, &x).ok()) {
          fn(x);
        } else {
          ++*skipped;
        }
        return true;
      },
      &endsWithNewline, from, &end);
  if (s.isNotFound() && from == 0) return Status();
  if (!s.ok()) return s;
  torn_.store(!endsWithNewline);
  end_.store(end);
  return Status();
}

Status ActivityLog::forEachEvent(const std::function<bool(const Event&)>& fn) const {
  Event e;
  return forEachLine(env_, path_, kMaxLine, [&](std::string_view line) {
    if (!parseEvent(line, &e).ok()) return true;
    return fn(e);
  });
}

}  // namespace brantel
