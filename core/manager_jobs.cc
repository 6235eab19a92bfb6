// The Manager's Job changes: each is written by the JobStore first, then
// restarts the Job's worker, and may discard its copy state and close Issues
// that no worker would close.

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "core/data_folder.h"
#include "core/job_rules.h"
#include "core/manager.h"
#include "core/records_json.h"
#include "core/vocabulary.h"
#include "platform/path.h"

namespace brantel {

void Manager::closeIssuesBelow(const std::string& id, const std::string& folder) {
  for (const Issue& issue : history_.IssuesOf(id)) {
    if (!folder.empty()) {
      Placement p = placeOf(folder, issue.Source);
      if (p != Placement::kSame && p != Placement::kBelow) continue;
    }
    (void)Dismiss(id, issue.Source);
  }
}

bool Manager::placeFoldersWithin(const Job& j, FolderPlace* out) {
  struct Look {
    Mutex mu;
    FolderPlace place GUARDED_BY(mu);
    std::stop_source done;
  };
  auto look = std::make_shared<Look>();
  const SteadyPoint deadline = clock_->steadyNow() + kFolderLookWait;
  {
    MutexLock lock(&looksMu_);
    looks_++;
  }
  std::thread([this, j, look] {
    FolderPlace place = placeFolders(env_, j);
    {
      MutexLock lock(&look->mu);
      look->place = std::move(place);
      look->done.request_stop();
    }
    // The last use of the Manager, whose end waits for this.
    MutexLock lock(&looksMu_);
    looks_--;
    looksEnded_.notifyAll();
  }).detach();
  const std::stop_token done = look->done.get_token();
  (void)clock_->waitUntil(deadline, done);
  MutexLock lock(&look->mu);
  if (!done.stop_requested()) {
    *out = namedPlace(j);
    return false;
  }
  *out = std::move(look->place);
  return true;
}

Status Manager::SaveJob(Job j) {
  Status s = validateJob(j);
  if (!s.ok()) return s;
  // Only this Job's folders are looked at, and not under jobChange_: a
  // share that does not answer holds up no other Job change.
  FolderPlace place;
  const bool looked = placeFoldersWithin(j, &place);
  s = saveJob(&j, place, looked);
  if (!s.ok()) return s;
  // The worker stopped for the change ends, or is given up on, before the
  // answer; its successor starts when it has ended.
  (void)workers_.awaitStopped(j.ID, kJobChangeWait);
  return Status();
}

Status Manager::saveJob(Job* saved, const FolderPlace& place, bool looked) {
  MutexLock change(&jobChange_);
  Job& j = *saved;
  Status s;

  // Only Job changes replace the Jobs, and they run one at a time, so the
  // list copied here is still the current one when it is put back.
  std::vector<Job> next = Jobs();
  // The other Jobs as their workers last found their folders, the rest by
  // name.
  {
    std::map<std::string, FolderPlace> live = folders_.places();
    std::vector<FolderPlace> others;
    for (const Job& o : next) {
      if (o.ID == j.ID && !j.ID.empty()) continue;
      auto it = live.find(o.ID);
      others.push_back(it != live.end() ? it->second : namedPlace(o));
    }
    s = checkFolders(place, std::move(others));
    if (!s.ok()) return s;
  }
  bool replaced = false;
  Job previous;
  auto it = j.ID.empty() ? next.end() : std::find_if(next.begin(), next.end(), [&](const Job& x) {
    return x.ID == j.ID;
  });
  if (it != next.end()) {
    previous = *it;
    *it = j;
    replaced = true;
  } else {
    j.ID = uid();
    next.push_back(j);
  }
  s = jobs_.replace(std::move(next));
  if (!s.ok()) return s;

  // The old worker may be held by a share: it is asked to stop, and the
  // copy state's generation moves on below where the change makes its
  // records meaningless, so whatever it still does is not recorded.
  workers_.requestStop(j.ID);

  // Issues about the old source folder, or files in it, would never close.
  if (replaced && j.Source != previous.Source) closeIssuesBelow(j.ID, previous.Source);

  // Whether a folder is the one the Job had, however it is spelt now (a
  // share's name in other letters, a mapped drive for its UNC path): by the
  // identity pinned for it where both are known, else by name.
  auto same = [&](JobFolders::Role role, const std::string& before, const std::string& now,
                  const FileId& found) {
    FileId pinnedId;
    if (folders_.pinned(j.ID, role, &pinnedId) && found.known()) return sameFolder(pinnedId, found);
    return placeOf(before, now) == Placement::kSame;
  };
  const FileId destinationId = place.destinationExists ? place.destinationChain.front() : FileId();
  const bool sameSource =
      replaced && same(JobFolders::Role::kSource, previous.Source, j.Source, place.sourceId);
  const bool sameDestination = replaced && same(JobFolders::Role::kDestination,
                                                previous.Destination, j.Destination, destinationId);

  // Saving pins the folders anew: a folder found now is the one set up. A
  // folder that did not answer keeps its pin while its name stays.
  if (looked || !replaced || j.Source != previous.Source || j.Destination != previous.Destination) {
    s = folders_.repin(j.ID, place.sourceId, destinationId);
    if (!s.ok()) return s;
  }

  if (replaced && (!sameSource || !sameDestination || j.Existing != previous.Existing)) {
    // Another source or destination folder, or a changed Existing option,
    // makes the remembered copy state meaningless: the next worker records a
    // new first pass (and copies into a new destination what it should
    // hold).
    s = state_.discard(j.ID);
    if (!s.ok()) return s;
  } else if (replaced && (j.Source != previous.Source || j.Destination != previous.Destination)) {
    // The same folders under other names: the records follow the names.
    s = state_.rename(j.ID, previous.Source, j.Source, previous.Destination, j.Destination);
    if (!s.ok()) return s;
  }

  start(j.ID);

  Event e;
  e.JobID = j.ID;
  e.Job = j.Name;
  e.Status = kJobChange;
  e.Code = codeName(EventCode::kJobSaved);
  addEvent(std::move(e));
  return Status();
}

Status Manager::DeleteJob(const std::string& id) {
  Status s = deleteJob(id);
  if (!s.ok()) return s;
  (void)workers_.awaitStopped(id, kJobChangeWait);
  return Status();
}

Status Manager::deleteJob(const std::string& id) {
  MutexLock change(&jobChange_);
  std::vector<Job> next = Jobs();
  auto it = std::find_if(next.begin(), next.end(), [&](const Job& x) { return x.ID == id; });
  if (it == next.end()) return Status::Error("job not found");
  std::string name = it->Name;
  next.erase(it);
  Status s = jobs_.replace(std::move(next));
  if (!s.ok()) return s;

  workers_.requestStop(id);
  closeIssuesBelow(id, "");
  (void)folders_.forget(id);

  Event e;
  e.JobID = id;
  e.Job = name;
  e.Status = kJobChange;
  e.Code = codeName(EventCode::kJobDeleted);
  addEvent(std::move(e));
  return Status();
}

}  // namespace brantel
