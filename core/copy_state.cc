#include "core/copy_state.h"

#include <algorithm>
#include <memory>

#include "core/data_folder.h"
#include "core/records_json.h"
#include "core/state_reader.h"
#include "platform/path.h"

namespace brantel {

using nlohmann::json;

namespace {

// One journal line, without its line feed: see the header for the forms.
std::string journalLine(std::string_view id, const std::string* path, const Stamp* x) {
  JsonWriter w(false);
  w.beginObject();
  w.member("job", id);
  if (path != nullptr) {
    w.member("path", std::string_view(*path));
    if (x != nullptr) {
      w.key("stamp");
      writeRecord(w, *x);
    }
  }
  w.endObject();
  return w.take();
}

}  // namespace

CopyState::CopyState(Env* env, std::string path)
    : env_(env),
      path_(std::move(path)),
      journalPath_(dataFilePath(dirName(path_), DataFile::kStateJournal)) {}

CopyState::~CopyState() {
  MutexLock write(&writeMu_);
  if (journal_) journal_->close().ignore();
}

int64_t CopyState::journalBytes() const {
  MutexLock write(&writeMu_);
  return journalBytes_;
}

Status CopyState::load() {
  MutexLock write(&writeMu_);
  std::string journal;
  Status s = env_->readFile(journalPath_, &journal);
  if (s.isNotFound()) {
    journal.clear();
  } else if (!s.ok()) {
    return s;
  }
  journalBytes_ = static_cast<int64_t>(journal.size());
  bool upgraded = false;
  std::string original;
  s = loadWhole(&upgraded, &original);
  if (!s.ok()) return s;
  {
    MutexLock lock(&mu_);
    replay(journal);
  }
  if (!upgraded) return Status();
  s = backup(env_, path_, original);
  if (!s.ok()) return s;
  return compact();
}

Status CopyState::loadWhole(bool* upgraded, std::string* original) {
  FileInfo info;
  if (env_->stat(path_, &info).ok()) stateBytes_ = info.size;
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
  std::string& text = *original;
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
  if (v.is_object()) {
    auto done = v.find("done");
    if (done != v.end() && done->is_object()) {
      for (auto job = done->begin(); job != done->end(); ++job) {
        if (!job->is_object()) continue;
        for (auto entry = job->begin(); entry != job->end(); ++entry) {
          if (!entry->is_object()) continue;
          s = readOlderMembers(*entry, &state.Done[job.key()][entry.key()], upgraded);
          if (!s.ok()) return s;
        }
      }
    }
  }
  v = json();  // the tree is done with before the records are built
  MutexLock lock(&mu_);
  take(state);
  return Status();
}

void CopyState::replay(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      openLine_ = true;  // cut off while it was written: not recorded
      break;
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    json v;
    std::string id, path;
    // A line that does not read (the remains of a cut-off line that the
    // next one closed) records nothing.
    if (!parseJsonDocument(line, &v).ok() || !v.is_object()) continue;
    if (!getMember(v, "job", &id).ok() || !v.contains("job")) continue;
    if (!v.contains("path")) {
      initialized_.erase(id);
      done_.erase(id);
      continue;
    }
    if (!getMember(v, "path", &path).ok()) continue;
    auto stamp = v.find("stamp");
    if (stamp == v.end()) {
      if (auto job = done_.find(id); job != done_.end()) job->second.erase(path);
      continue;
    }
    Stamp x;
    if (!readRecord(*stamp, &x).ok()) continue;
    done_[id].set(path, x);
  }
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
  Status s = saveJSON(env_, path_, text);
  if (s.ok()) stateBytes_ = static_cast<int64_t>(text.size());
  return s;
}

Status CopyState::emptyJournal() {
  if (journal_) {
    journal_->close().ignore();
    journal_.reset();
  }
  if (journalBytes_ == 0 && !openLine_) return Status();
  Status s = env_->writeFileSynced(journalPath_, WriteMode::kTruncate, kPrivateFile, "");
  if (s.ok()) {
    journalBytes_ = 0;
    openLine_ = false;
  }
  return s;
}

Status CopyState::compact() {
  Status s = write();
  if (!s.ok()) return s;
  // The state is saved. A journal of lines that memory holds, which cannot
  // be emptied now, is replayed over it to the same state and emptied by
  // the next compaction; one that may hold a failed line keeps further lines
  // out until it is emptied.
  if (emptyJournal().ok()) mustCompact_ = false;
  return Status();
}

Status CopyState::append(const std::string& line) {
  Status s;
  if (mustCompact_) {
    s = write();
    if (s.ok()) s = emptyJournal();
    if (s.ok()) mustCompact_ = false;
  }
  if (s.ok() && !journal_) {
    s = env_->newWritableFile(journalPath_, WriteMode::kAppend, kPrivateFile, &journal_);
  }
  size_t written = 0;
  if (s.ok()) {
    std::string text;
    text.reserve(line.size() + 2);
    if (openLine_) text += '\n';
    text += line;
    text += '\n';
    s = journal_->write(text.data(), text.size(), &written);
    if (s.ok() && written < text.size()) s = Status::Error("short write");
    if (s.ok()) s = journal_->sync();
    journalBytes_ += static_cast<int64_t>(written);
  }
  if (s.ok()) {
    openLine_ = false;
    return s;
  }
  if (journal_) {
    journal_->close().ignore();
    journal_.reset();
  }
  if (written == 0) return s;  // nothing of it reached the file
  // The line may have reached the disk in whole or in part. The state is
  // written without it and the journal emptied; until that succeeds, no
  // line is appended.
  openLine_ = true;
  mustCompact_ = true;
  compact().ignore();
  return s;
}

void CopyState::restore(const Undo& undo) {
  auto& done = done_[undo.id];
  if (undo.had) {
    done.set(undo.path, undo.previous);
  } else {
    done.erase(undo.path);
  }
}

uint64_t CopyState::generation(const std::string& id) const {
  MutexLock lock(&mu_);
  auto it = generations_.find(id);
  return it == generations_.end() ? 0 : it->second;
}

bool CopyState::current(const std::string& id, uint64_t generation) const {
  if (generation == kAnyGeneration) return true;
  auto it = generations_.find(id);
  return generation == (it == generations_.end() ? 0 : it->second);
}

Status CopyState::record(const std::string& id, const std::string& path, const Stamp& x, Undo* undo,
                         uint64_t generation) {
  MutexLock write(&writeMu_);
  {
    // Generations change under writeMu_ too: this holds until the record is in.
    MutexLock lock(&mu_);
    if (!current(id, generation)) return Status::Cancelled();
  }
  Status s = append(journalLine(id, &path, &x));
  if (!s.ok()) return s;
  {
    MutexLock lock(&mu_);
    Stamp previous;
    const bool had = done_[id].set(path, x, &previous);
    if (undo != nullptr) *undo = Undo{id, path, had, std::move(previous), generation};
  }
  maybeCompact();
  return s;
}

void CopyState::maybeCompact() {
  // The record is in both places already: a failed compaction loses nothing.
  if (journalBytes_ > std::max(kMinCompaction, stateBytes_)) compact().ignore();
}

Status CopyState::revert(const Undo& undo) {
  MutexLock write(&writeMu_);
  {
    // Memory first: should the line fail, the compaction that makes it good
    // writes the earlier entry.
    MutexLock lock(&mu_);
    if (!current(undo.id, undo.generation)) return Status::Cancelled();
    restore(undo);
  }
  Status s = append(journalLine(undo.id, &undo.path, undo.had ? &undo.previous : nullptr));
  if (s.ok()) maybeCompact();
  return s;
}

void CopyState::compactIfCheap() {
  MutexLock write(&writeMu_);
  if ((journalBytes_ == 0 && !openLine_ && !mustCompact_) || stateBytes_ > kCheapCompaction) {
    return;
  }
  compact().ignore();
}

bool CopyState::lookup(const std::string& id, const std::string& path, Stamp* out) const {
  MutexLock lock(&mu_);
  auto job = done_.find(id);
  if (job == done_.end()) return false;
  return job->second.find(path, out);
}

Status CopyState::initialize(const Job& j, const FileList& files, uint64_t generation) {
  MutexLock write(&writeMu_);
  CopyRecords::Mark before;
  {
    MutexLock lock(&mu_);
    if (!current(j.ID, generation)) return Status::Cancelled();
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
  Status s = compact();
  if (!s.ok()) {
    // Only this Job's worker adds to its records, and it waits here: the
    // records added above are still the last ones.
    MutexLock lock(&mu_);
    initialized_.erase(j.ID);
    done_[j.ID].undo(before);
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
    nextGeneration(id);
  }
  // Should the journal outlive the compaction (it could not be emptied),
  // its records of the Job end with this line.
  if (journalBytes_ > 0 || openLine_) append(journalLine(id, nullptr, nullptr)).ignore();
  return compact();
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
    nextGeneration(id);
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
  // Lines of the journal that outlive the compaction (it could not be
  // emptied) only add records under the old names, which nothing looks up.
  return compact();
}

}  // namespace brantel
