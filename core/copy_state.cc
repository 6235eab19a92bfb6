#include "core/copy_state.h"

#include <simdjson.h>

#include <cstring>

#include "core/data_folder.h"
#include "core/records_json.h"
#include "platform/utf8.h"

namespace brantel {

using nlohmann::json;

namespace {

// Reads the whole file into *text, with simdjson's padding behind its end
// (text->size() is the file's length; the capacity covers the padding).
Status readPadded(Env* env, const std::string& path, std::string* text) {
  std::unique_ptr<ReadableFile> file;
  Status s = env->newReadableFile(path, &file);
  if (!s.ok()) return s;
  FileInfo info;
  s = file->info(&info);
  if (!s.ok()) return s;
  // One allocation for a file that does not grow meanwhile.
  std::string buf(static_cast<size_t>(info.size) + 64 * 1024 + simdjson::SIMDJSON_PADDING, '\0');
  size_t have = 0;
  for (;;) {
    if (buf.size() - have < 64 * 1024 + simdjson::SIMDJSON_PADDING) buf.resize(buf.size() * 2);
    size_t got = 0;
    s = file->read(buf.data() + have, buf.size() - have - simdjson::SIMDJSON_PADDING, &got);
    if (!s.ok()) return s;
    if (got == 0) break;
    have += got;
  }
  std::memset(buf.data() + have, 0, simdjson::SIMDJSON_PADDING);
  buf.resize(have);
  *text = std::move(buf);
  return Status();
}

// Reads the copy state as the program writes it, straight into *out without
// a document tree in between: for a Job of a million files the tree would
// take several times the memory of the state itself. Returns false for
// anything else (older entries, nulls, repeated names, values of another
// type, text that is not JSON): the general reader then reads the file and
// gives its errors and its upgrades.
bool readStateFast(const std::string& text, State* out) {
  using simdjson::ondemand::json_type;
  try {
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(text.data(), text.size(), text.capacity()).get(doc)) return false;
    simdjson::ondemand::object top;
    if (doc.get_object().get(top)) return false;
    State state;
    bool sawInit = false, sawDone = false;
    std::string_view key;
    for (auto member : top) {
      simdjson::ondemand::field f;
      if (std::move(member).get(f) || f.unescaped_key().get(key)) return false;
      if (key == "initialized") {
        if (sawInit) return false;
        sawInit = true;
        simdjson::ondemand::object init;
        if (f.value().get_object().get(init)) return false;
        for (auto item : init) {
          simdjson::ondemand::field g;
          bool v = false;
          if (std::move(item).get(g) || g.unescaped_key().get(key)) return false;
          std::string id(key);
          if (g.value().get_bool().get(v)) return false;
          if (!state.Initialized.emplace(std::move(id), v).second) return false;
        }
      } else if (key == "done") {
        if (sawDone) return false;
        sawDone = true;
        simdjson::ondemand::object done;
        if (f.value().get_object().get(done)) return false;
        for (auto job : done) {
          simdjson::ondemand::field g;
          if (std::move(job).get(g) || g.unescaped_key().get(key)) return false;
          auto [files, fresh] = state.Done.try_emplace(std::string(key));
          if (!fresh) return false;
          simdjson::ondemand::object entries;
          if (g.value().get_object().get(entries)) return false;
          auto hint = files->second.end();
          for (auto entry : entries) {
            simdjson::ondemand::field e;
            if (std::move(entry).get(e) || e.unescaped_key().get(key)) return false;
            std::string path = hasTextForm(key) ? fromTextForm(key) : std::string(key);
            Stamp x;
            simdjson::ondemand::object stamp;
            if (e.value().get_object().get(stamp)) return false;
            for (auto m : stamp) {
              simdjson::ondemand::field h;
              std::string_view name;
              if (std::move(m).get(h) || h.unescaped_key().get(name)) return false;
              if (name == "bytes") {
                if (h.value().get_int64().get(x.Bytes)) return false;
              } else if (name == "modified") {
                if (h.value().get_int64().get(x.Modified)) return false;
              } else if (name == "target") {
                std::string_view t;
                if (h.value().get_string().get(t)) return false;
                x.Target = hasTextForm(t) ? fromTextForm(t) : std::string(t);
              } else if (name == "ignored") {
                if (h.value().get_bool().get(x.Ignored)) return false;
              } else if (name == "mtime" || name == "size" || name == "destination") {
                return false;  // the older form, upgraded by the general reader
              }
            }
            // The file is written sorted, so each entry goes at the end.
            const size_t before = files->second.size();
            hint = files->second.emplace_hint(hint, std::move(path), std::move(x));
            if (files->second.size() == before) return false;
            ++hint;
          }
        }
      }
    }
    // A location inside the document means something follows the object.
    if (doc.current_location().error() == simdjson::SUCCESS) return false;
    *out = std::move(state);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Status CopyState::load() {
  std::string text;
  Status s = readPadded(env_, path_, &text);
  if (s.isNotFound()) return Status();
  if (!s.ok()) return s;
  {
    State fast;
    if (readStateFast(text, &fast)) {
      MutexLock lock(&mu_);
      state_ = std::move(fast);
      return Status();
    }
  }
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
