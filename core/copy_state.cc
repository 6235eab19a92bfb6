#include "core/copy_state.h"

#include "core/data_folder.h"
#include "core/records_json.h"

namespace brantel {

using nlohmann::json;

Status CopyState::load() {
  std::string text;
  Status s = env_->readFile(path_, &text);
  if (s.isNotFound()) return Status();
  if (!s.ok()) return s;
  json v;
  s = parseJsonDocument(text, &v);
  if (!s.ok()) return s;
  State state;
  s = readState(v, &state);
  if (!s.ok()) return s;

  // Older entries carry "size", "mtime", "destination" and "ignored"; the
  // "mtime" value is taken over as it is. readState has checked the shape.
  bool upgraded = false;
  if (v.is_object()) {
    auto done = v.find("done");
    if (done != v.end() && done->is_object()) {
      for (auto job = done->begin(); job != done->end(); ++job) {
        if (!job->is_object()) continue;
        for (auto entry = job->begin(); entry != job->end(); ++entry) {
          if (!entry->is_object() || !entry->contains("mtime")) continue;
          Stamp x;
          for (Status r :
               {getMember(*entry, "size", &x.Bytes), getMember(*entry, "mtime", &x.Modified),
                getMember(*entry, "destination", &x.Target),
                getMember(*entry, "ignored", &x.Ignored)}) {
            if (!r.ok()) return r;
          }
          state.Done[job.key()][entry.key()] = std::move(x);
          upgraded = true;
        }
      }
    }
  }
  {
    MutexLock lock(&mu_);
    state_ = std::move(state);
  }
  if (!upgraded) return Status();
  s = backup(env_, path_, text);
  if (!s.ok()) return s;
  MutexLock write(&writeMu_);
  return this->write();
}

Status CopyState::write() {
  std::string text;
  {
    MutexLock lock(&mu_);
    text = encodeState(state_);
  }
  return saveJSON(env_, path_, text);
}

bool CopyState::lookup(const std::string& id, const std::string& path, Stamp* out) const {
  MutexLock lock(&mu_);
  auto job = state_.Done.find(id);
  if (job == state_.Done.end()) return false;
  auto it = job->second.find(path);
  if (it == job->second.end()) return false;
  *out = it->second;
  return true;
}

Status CopyState::initialize(const Job& j, const FileMap& files) {
  MutexLock write(&writeMu_);
  std::vector<std::string> added;
  {
    MutexLock lock(&mu_);
    if (state_.Initialized[j.ID]) return Status();
    auto& done = state_.Done[j.ID];
    if (!j.Existing) {
      for (const auto& [path, x] : files) {
        if (done.count(path)) continue;
        Stamp s = x;
        s.Ignored = true;
        done.emplace(path, s);
        added.push_back(path);
      }
    }
    state_.Initialized[j.ID] = true;
  }
  Status s = this->write();
  if (!s.ok()) {
    MutexLock lock(&mu_);
    state_.Initialized.erase(j.ID);
    auto& done = state_.Done[j.ID];
    for (const std::string& p : added) done.erase(p);
  }
  return s;
}

CopyState::Staged CopyState::stage(const std::string& id, const std::string& path, const Stamp& x) {
  MutexLock lock(&mu_);
  auto& done = state_.Done[id];
  Staged undo{id, path, false, {}};
  auto it = done.find(path);
  if (it != done.end()) {
    undo.had = true;
    undo.previous = it->second;
    it->second = x;
  } else {
    done.emplace(path, x);
  }
  return undo;
}

Status CopyState::saveStaged(const std::vector<Staged>& staged) {
  MutexLock write(&writeMu_);
  Status s = this->write();
  if (!s.ok()) {
    MutexLock lock(&mu_);
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
      auto& done = state_.Done[it->id];
      if (it->had) {
        done[it->path] = it->previous;
      } else {
        done.erase(it->path);
      }
    }
  }
  return s;
}

std::vector<CopyState::Record> CopyState::recordsWithTarget(const std::string& target) const {
  std::vector<Record> out;
  MutexLock lock(&mu_);
  for (const auto& [id, files] : state_.Done) {
    for (const auto& [path, stamp] : files) {
      if (stamp.Target == target) out.push_back({id, path, stamp});
    }
  }
  return out;
}

Status CopyState::discard(const std::string& id) {
  MutexLock write(&writeMu_);
  {
    MutexLock lock(&mu_);
    state_.Initialized.erase(id);
    state_.Done.erase(id);
  }
  return this->write();
}

}  // namespace brantel
