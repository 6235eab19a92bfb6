// The Manager's Job changes: each is written by the JobStore first, then
// restarts the Job's worker, and may discard its copy state and close Issues
// that no worker would close.

#include <algorithm>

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

Status Manager::SaveJob(Job j) {
  MutexLock change(&jobChange_);
  Status s = validateJob(j);
  if (!s.ok()) return s;

  // Only Job changes replace the Jobs, and they run one at a time, so the
  // list copied here is still the current one when it is put back.
  std::vector<Job> next = Jobs();
  s = checkFolders(env_, j, next);
  if (!s.ok()) return s;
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

  stop(j.ID);

  // Issues about the old source folder, or files in it, would never close.
  if (replaced && j.Source != previous.Source) closeIssuesBelow(j.ID, previous.Source);

  if (replaced && (j.Source != previous.Source || j.Existing != previous.Existing)) {
    // A new source folder or a changed Existing option makes the remembered
    // copy state meaningless: the next worker records a new first pass.
    s = state_.discard(j.ID);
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
  MutexLock change(&jobChange_);
  std::vector<Job> next = Jobs();
  auto it = std::find_if(next.begin(), next.end(), [&](const Job& x) { return x.ID == id; });
  if (it == next.end()) return Status::Error("job not found");
  std::string name = it->Name;
  next.erase(it);
  Status s = jobs_.replace(std::move(next));
  if (!s.ok()) return s;

  stop(id);
  closeIssuesBelow(id, "");

  Event e;
  e.JobID = id;
  e.Job = name;
  e.Status = kJobChange;
  e.Code = codeName(EventCode::kJobDeleted);
  addEvent(std::move(e));
  return Status();
}

}  // namespace brantel
