// Changes the user makes to the stored configuration: Jobs, language and
// notification settings. Each change is written to its file first and takes
// effect in memory only when the write succeeded.

#include <algorithm>

#include "core/data_folder.h"
#include "core/job_rules.h"
#include "core/json_writer.h"
#include "core/manager.h"
#include "core/records_json.h"

namespace brantel {

Status Manager::SaveJob(Job j) {
  // Whole Job changes run one at a time, so two saves of the same Job cannot
  // leave a second worker beside the registered one.
  std::lock_guard change(jobChange_);
  Status s = validateJob(j);
  if (!s.ok()) return s;

  bool replaced = false;
  Job previous;
  {
    std::lock_guard lock(mu_);
    std::vector<Job> kept = jobs_;
    auto it = j.ID.empty() ? jobs_.end()
                           : std::find_if(jobs_.begin(), jobs_.end(),
                                          [&](const Job& x) { return x.ID == j.ID; });
    if (it != jobs_.end()) {
      previous = *it;
      *it = j;
      replaced = true;
    } else {
      j.ID = uid();
      jobs_.push_back(j);
    }
    s = saveJSON(env_, path("jobs.json"), encodeJobs(jobs_));
    if (!s.ok()) {
      jobs_ = std::move(kept);
      return s;
    }
  }

  stop(j.ID);

  if (replaced && (j.Source != previous.Source || j.Existing != previous.Existing)) {
    // A new source folder or a changed Existing option makes the remembered
    // copy state meaningless: the next worker records a new first pass.
    std::lock_guard order(stateWrite_);
    std::unique_lock lock(mu_);
    state_.Initialized.erase(j.ID);
    state_.Done.erase(j.ID);
    s = writeState(lock);
    if (!s.ok()) return s;
  }

  start(j.ID);

  Event e;
  e.JobID = j.ID;
  e.Job = j.Name;
  e.Status = kJobChange;
  e.Code = "jobSaved";
  addEvent(std::move(e));
  return Status();
}

Status Manager::DeleteJob(const std::string& id) {
  std::lock_guard change(jobChange_);
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& x) { return x.ID == id; });
    if (it == jobs_.end()) return Status::Error("job not found");
    std::vector<Job> kept = jobs_;
    name = it->Name;
    jobs_.erase(it);
    Status s = saveJSON(env_, path("jobs.json"), encodeJobs(jobs_));
    if (!s.ok()) {
      jobs_ = std::move(kept);
      return s;
    }
  }

  stop(id);

  Event e;
  e.JobID = id;
  e.Job = name;
  e.Status = kJobChange;
  e.Code = "jobDeleted";
  addEvent(std::move(e));
  return Status();
}

std::string Manager::Language() const {
  std::lock_guard lock(mu_);
  return language_;
}

Status Manager::SaveLanguage(const std::string& x) {
  if (!validLanguage(x)) return Status::Error("unsupported language / desteklenmeyen dil");
  JsonWriter w(true);
  w.beginObject();
  w.member("language", x);
  w.endObject();
  std::lock_guard lock(mu_);
  Status s = saveJSON(env_, path("language.json"), w.take());
  if (!s.ok()) return s;
  language_ = x;
  return Status();
}

brantel::AlertSettings Manager::AlertSettings() const {
  std::lock_guard lock(mu_);
  return alerts_;
}

Status Manager::SaveAlerts(const brantel::AlertSettings& x) {
  if (x.CooldownMinutes < 1 || x.CooldownMinutes > 120) {
    return Status::Error("alert interval must be 1\u2013120 minutes");
  }
  std::lock_guard lock(mu_);
  Status s = saveJSON(env_, path("alerts.json"), encodeAlerts(x));
  if (!s.ok()) return s;
  alerts_ = x;
  return Status();
}

}  // namespace brantel
