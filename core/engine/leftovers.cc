/*
 * Removes the abandoned temporary files of copies from a destination tree. sweepLeftovers walks
 * the tree from its root, removing what abandoned() allows and returning the rest as kept.
 * sweepAgain later looks only at those kept entries. LeftoverSweep ties both to one worker:
 * start() walks once per destination and process, and retryIfDue() looks at the kept list again
 * every kRetryPeriod.
 */
#include "core/engine/leftovers.h"

#include <chrono>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine/temp_name.h"
#include "platform/mutex.h"
#include "platform/path.h"

namespace brantel {
namespace {

// Set during static initialization, so a temporary file of this installation modified before it
// predates this process.
const int64_t kProcessStart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();

// Destinations walked whole, with nothing kept, by LeftoverSweep in this
// process.
Mutex walkedMu;
// A destination enters this set only after a whole walk that kept nothing, so a later start()
// skips it.
std::unordered_set<std::string> walked GUARDED_BY(walkedMu);

// Removes name from folder when it is abandoned; false when it stays.
bool removeIfAbandoned(Folder& folder, const std::string& name, int64_t modifiedNs,
                       const SweepRules& rules) {
  return abandoned(name, modifiedNs, rules) && folder.remove(name).ok();
}

}  // namespace

int64_t processStartNanos() { return kProcessStart; }

bool abandoned(std::string_view name, int64_t modifiedNs, const SweepRules& rules) {
  const int64_t day = std::chrono::nanoseconds(kAbandonedAfter).count();
  // The cut-off is inclusive: a file modified exactly 24 h (86,400,000,000,000 ns) before nowNs is
  // abandoned.
  if (modifiedNs <= rules.nowNs - day) return true;
  // The comparison is strict, so a file modified at or after the process start stays.
  return tagOfTempName(name) == rules.tag && modifiedNs < rules.startedNs;
}

SweepResult sweepLeftovers(Env* env, const std::string& dest, const SweepRules& rules,
                           std::stop_token stop) {
  SweepResult r;
  bool rootOpened = false;
  // Folders still to look at, relative to dest.
  std::vector<std::string> todo{""};
  std::vector<DirEntry> entries;
  while (!todo.empty() && !stop.stop_requested()) {
    const std::string rel = std::move(todo.back());
    todo.pop_back();
    // Opened below dest without following links, so that a folder swapped
    // for a link meanwhile cannot lead the removal elsewhere.
    std::unique_ptr<Folder> folder;
    if (!env->openFolder(dest, rel, false, 0, &folder).ok()) continue;
    if (rel.empty()) rootOpened = true;
    if (!env->listDir(folder->path(), isTempFileName, &entries).ok()) continue;
    for (const DirEntry& e : entries) {
      if (e.kind == EntryKind::kDirectory) {
        todo.push_back(rel.empty() ? e.name : joinPath(rel, e.name));
      } else if (e.kind == EntryKind::kRegular && e.hasInfo && isTempFileName(e.name)) {
        if (removeIfAbandoned(*folder, e.name, e.info.modifiedNs, rules)) {
          r.removed++;
        } else {
          r.kept.push_back({rel, e.name, e.info.modifiedNs});
        }
      }
    }
  }
  // Raising stop before the loop ends makes the walk not whole, so start() will not mark the
  // destination.
  r.whole = rootOpened && !stop.stop_requested();
  return r;
}

int sweepAgain(Env* env, const std::string& dest, const SweepRules& rules,
               std::vector<Leftover>* kept) {
  int removed = 0;
  std::erase_if(*kept, [&](Leftover& l) {
    std::unique_ptr<Folder> folder;
    Status s = env->openFolder(dest, l.folder, false, 0, &folder);
    // An entry whose folder or file is gone, or is no longer a regular file, is forgotten; other
    // errors keep it for the next look.
    if (s.isNotFound()) return true;
    if (!s.ok()) return false;  // unreachable for now: looked at again later
    FileInfo info;
    s = folder->stat(l.name, &info);
    if (s.isNotFound() || (s.ok() && !info.isRegular)) return true;
    if (!s.ok()) return false;
    // Refreshing the time means a file still being written counts from its latest change.
    l.modifiedNs = info.modifiedNs;  // a copy still written is not abandoned
    if (!removeIfAbandoned(*folder, l.name, l.modifiedNs, rules)) return false;
    removed++;
    return true;
  });
  return removed;
}

SweepRules LeftoverSweep::rules() {
  return SweepRules{currentInstallationTag(), processStartNanos(), unixNanos(clock_->now())};
}

int LeftoverSweep::start(std::stop_token stop) {
  {
    MutexLock lock(&walkedMu);
    if (walked.count(dest_)) return 0;
  }
  SweepResult r = sweepLeftovers(env_, dest_, rules(), stop);
  kept_ = std::move(r.kept);
  next_ = clock_->steadyNow() + kRetryPeriod;
  // When files were kept, the destination stays unmarked, so a later start() walks it again.
  if (r.whole && kept_.empty()) {
    MutexLock lock(&walkedMu);
    walked.insert(dest_);
  }
  return r.removed;
}

int LeftoverSweep::retryIfDue() {
  if (kept_.empty() || clock_->steadyNow() < next_) return 0;
  // next_ moves on before the sweep, so entries that stay kept wait a whole period.
  next_ = clock_->steadyNow() + kRetryPeriod;
  return sweepAgain(env_, dest_, rules(), &kept_);
}

}  // namespace brantel
