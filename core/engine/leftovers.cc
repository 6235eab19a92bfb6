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

const int64_t kProcessStart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();

// Destinations walked whole by removeLeftoverPartsOnce in this process.
Mutex walkedMu;
std::unordered_set<std::string> walked GUARDED_BY(walkedMu);

}  // namespace

int64_t processStartNanos() { return kProcessStart; }

int removeLeftoverParts(Env* env, const std::string& dest, int64_t beforeNs, std::stop_token stop,
                        bool* whole) {
  int removed = 0;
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
      } else if (e.kind == EntryKind::kRegular && e.hasInfo && isTempFileName(e.name) &&
                 e.info.modifiedNs < beforeNs && folder->remove(e.name).ok()) {
        removed++;
      }
    }
  }
  if (whole != nullptr) *whole = rootOpened && !stop.stop_requested();
  return removed;
}

int removeLeftoverPartsOnce(Env* env, const std::string& dest, std::stop_token stop) {
  {
    MutexLock lock(&walkedMu);
    if (walked.count(dest)) return 0;
  }
  bool whole = false;
  const int removed = removeLeftoverParts(env, dest, processStartNanos(), stop, &whole);
  if (whole) {
    MutexLock lock(&walkedMu);
    walked.insert(dest);
  }
  return removed;
}

}  // namespace brantel
