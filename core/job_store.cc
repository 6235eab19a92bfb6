/*
 * Holds the Jobs in memory under mu_ and persists them with saveJSON under writeMu_; load parses
 * the file, lets readOlderMembers upgrade each entry from its raw object, publishes the list, and
 * rewrites the file only when something was upgraded.
 */
#include "core/job_store.h"

#include <algorithm>

#include "core/data_folder.h"
#include "core/records_json.h"

namespace brantel {

using nlohmann::json;

Status JobStore::load() {
  MutexLock write(&writeMu_);
  std::string text;
  Status s = env_->readFile(path_, &text);
  if (s.isNotFound()) return Status();
  if (!s.ok()) return s;
  json v;
  s = parseJsonDocument(text, &v);
  if (!s.ok()) return s;
  std::vector<Job> jobs;
  s = readJobList(v, &jobs);
  if (!s.ok()) return s;
  // readJobList has checked that v is an array of one object per Job.
  bool upgraded = false;
  for (size_t i = 0; i < jobs.size(); i++) {
    s = readOlderMembers(v[i], &jobs[i], &upgraded);
    if (!s.ok()) return s;
  }
  {
    MutexLock lock(&mu_);
    jobs_ = jobs;
  }
  if (!upgraded) return Status();
  // text is the file as just read, so the backup keeps its pre-upgrade bytes.
  s = backup(env_, path_, text);
  if (!s.ok()) return s;
  return saveJSON(env_, path_, encodeJobs(jobs));
}

std::vector<Job> JobStore::list() const {
  MutexLock lock(&mu_);
  return jobs_;
}

std::optional<Job> JobStore::find(const std::string& id) const {
  MutexLock lock(&mu_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& x) { return x.ID == id; });
  if (it == jobs_.end()) return std::nullopt;
  return *it;
}

Status JobStore::replace(std::vector<Job> jobs) {
  MutexLock write(&writeMu_);
  // Encoding and writing happen under writeMu_ alone; mu_ is taken only for the swap that follows.
  Status s = saveJSON(env_, path_, encodeJobs(jobs));
  if (!s.ok()) return s;
  MutexLock lock(&mu_);
  jobs_ = std::move(jobs);
  return Status();
}

}  // namespace brantel
