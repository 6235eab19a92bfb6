#include "core/job_store.h"

#include <algorithm>

#include "core/data_folder.h"
#include "core/records_json.h"

namespace brantel {

using nlohmann::json;

namespace {

// Older files name "recursive" "subfolders" and "sha" "verifySha". v is the
// parsed file, which holds every entry's members as written, so it serves as
// the raw view of the bytes that jobs were read from. Returns whether any
// entry used an older name.
bool upgradeOlderMembers(const json& v, std::vector<Job>* jobs) {
  bool upgraded = false;
  if (!v.is_array()) return false;
  for (size_t i = 0; i < v.size() && i < jobs->size(); i++) {
    const json& entry = v[i];
    if (!entry.is_object()) continue;
    auto take = [&](const char* current, const char* older, bool* field) {
      if (entry.contains(current)) return;
      auto it = entry.find(older);
      if (it == entry.end()) return;
      upgraded = true;
      if (it->is_boolean()) *field = it->get<bool>();
    };
    take("recursive", "subfolders", &(*jobs)[i].Recursive);
    take("sha", "verifySha", &(*jobs)[i].SHA);
  }
  return upgraded;
}

}  // namespace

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
  const bool upgraded = upgradeOlderMembers(v, &jobs);
  {
    MutexLock lock(&mu_);
    jobs_ = jobs;
  }
  if (!upgraded) return Status();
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
  Status s = saveJSON(env_, path_, encodeJobs(jobs));
  if (!s.ok()) return s;
  MutexLock lock(&mu_);
  jobs_ = std::move(jobs);
  return Status();
}

}  // namespace brantel
