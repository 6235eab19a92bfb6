#include "core/copy_state.h"

#include <memory>

#include "core/data_folder.h"
#include "core/records_json.h"
#include "core/state_reader.h"

namespace brantel {

using nlohmann::json;

Status CopyState::load() {
  {
    std::unique_ptr<ReadableFile> file;
    Status s = env_->newReadableFile(path_, &file);
    if (s.isNotFound()) return Status();
    if (!s.ok()) return s;
    LoadedState fast;
    bool taken = false;
    s = readWrittenState(file.get(), &fast, &taken);
    if (!s.ok()) return s;
    if (taken) {
      MutexLock lock(&mu_);
      initialized_ = std::move(fast.initialized);
      done_ = std::move(fast.done);
      return Status();
    }
  }
  // Any other form: the whole text, for the general reader and the backup.
  std::string text;
  Status s = env_->readFile(path_, &text);
  if (!s.ok()) return s;
  json v;
  s = parseJsonDocument(text, &v);
  if (!s.ok()) return s;
  State state;
  s = readState(v, &state);
  if (!s.ok()) return s;

  // Entries of the older form (OlderForm<Stamp>); readState has checked the
  // shape.
  bool upgraded = false;
  if (v.is_object()) {
    auto done = v.find("done");
    if (done != v.end() && done->is_object()) {
      for (auto job = done->begin(); job != done->end(); ++job) {
        if (!job->is_object()) continue;
        for (auto entry = job->begin(); entry != job->end(); ++entry) {
          if (!entry->is_object()) continue;
          s = readOlderMembers(*entry, &state.Done[job.key()][entry.key()], &upgraded);
          if (!s.ok()) return s;
        }
      }
    }
  }
  v = json();  // the tree is done with before the records are built
  {
    MutexLock lock(&mu_);
    take(state);
  }
  if (!upgraded) return Status();
  s = backup(env_, path_, text);
  if (!s.ok()) return s;
  MutexLock write(&writeMu_);
  return this->write();
}

void CopyState::take(const State& state) {
  initialized_.clear();
  done_.clear();
  for (const auto& [id, v] : state.Initialized) initialized_.emplace(id, v);
  for (const auto& [id, files] : state.Done) {
    CopyRecords& records = done_[id];
    for (const auto& [path, x] : files) records.set(path, x);
  }
}

std::string CopyState::encode() {
  // The calls encodeState makes for the same records, so the text is the
  // same byte for byte.
  JsonWriter w(true);
  size_t entries = 0;
  for (const auto& [id, records] : done_) entries += records.size();
  w.out().reserve(256 + entries * 200);
  w.beginObject();
  w.key("initialized");
  w.beginObject();
  for (const auto& [id, v] : initialized_) w.member(id, v);
  w.endObject();
  w.key("done");
  w.beginObject();
  for (auto& [id, records] : done_) {
    w.key(id);
    w.beginObject();
    records.forEachSorted([&](std::string_view path, const Stamp& stamp) {
      w.key(path);
      writeRecord(w, stamp);
    });
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

Status CopyState::write() {
  std::string text;
  {
    MutexLock lock(&mu_);
    text = encode();
  }
  return saveJSON(env_, path_, text);
}

bool CopyState::lookup(const std::string& id, const std::string& path, Stamp* out) const {
  MutexLock lock(&mu_);
  auto job = done_.find(id);
  if (job == done_.end()) return false;
  return job->second.find(path, out);
}

Status CopyState::initialize(const Job& j, const FileList& files) {
  MutexLock write(&writeMu_);
  CopyRecords::Mark before;
  {
    MutexLock lock(&mu_);
    if (auto it = initialized_.find(j.ID); it != initialized_.end() && it->second) return Status();
    auto& done = done_[j.ID];
    before = done.mark();
    if (!j.Existing) {
      Stamp s;
      files([&](std::string_view path, const Stamp& x) {
        if (done.find(path, &s)) return;
        s = x;
        s.Ignored = true;
        done.set(path, s);
      });
    }
    initialized_[j.ID] = true;
  }
  Status s = this->write();
  if (!s.ok()) {
    // Only this Job's worker adds to its records, and it waits here: the
    // records added above are still the last ones.
    MutexLock lock(&mu_);
    initialized_.erase(j.ID);
    done_[j.ID].undo(before);
  }
  return s;
}

CopyState::Staged CopyState::stage(const std::string& id, const std::string& path, const Stamp& x) {
  MutexLock lock(&mu_);
  Staged undo{id, path, false, {}};
  undo.had = done_[id].set(path, x, &undo.previous);
  return undo;
}

Status CopyState::saveStaged(const std::vector<Staged>& staged) {
  MutexLock write(&writeMu_);
  Status s = this->write();
  if (!s.ok()) {
    MutexLock lock(&mu_);
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
      auto& done = done_[it->id];
      if (it->had) {
        done.set(it->path, it->previous);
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
  for (const auto& entry : done_) {
    const std::string& id = entry.first;
    entry.second.forEachWithTarget(target, [&](std::string_view path, const Stamp& stamp) {
      out.push_back({id, std::string(path), stamp});
    });
  }
  return out;
}

Status CopyState::discard(const std::string& id) {
  MutexLock write(&writeMu_);
  {
    MutexLock lock(&mu_);
    if (auto it = initialized_.find(id); it != initialized_.end()) initialized_.erase(it);
    if (auto it = done_.find(id); it != done_.end()) done_.erase(it);
  }
  return this->write();
}

namespace {

// path with its leading folder from replaced by to, where it lies below from.
std::string moved(std::string_view path, const std::string& from, const std::string& to) {
  if (from == to || path.size() <= from.size() || path.compare(0, from.size(), from) != 0) {
    return std::string(path);
  }
  const char sep = path[from.size()];
  if (sep != '/' && sep != '\\') return std::string(path);
  return to + std::string(path.substr(from.size()));
}

}  // namespace

Status CopyState::rename(const std::string& id, const std::string& fromSource,
                         const std::string& toSource, const std::string& fromDestination,
                         const std::string& toDestination) {
  MutexLock write(&writeMu_);
  {
    MutexLock lock(&mu_);
    auto it = done_.find(id);
    if (it == done_.end()) return Status();
    CopyRecords next;
    it->second.forEachSorted([&](std::string_view path, const Stamp& stamp) {
      Stamp x = stamp;
      if (!x.Target.empty()) x.Target = moved(x.Target, fromDestination, toDestination);
      next.set(moved(path, fromSource, toSource), x);
    });
    it->second = std::move(next);
  }
  return this->write();
}

}  // namespace brantel
