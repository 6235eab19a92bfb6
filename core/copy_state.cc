#include "core/copy_state.h"

#include <array>
#include <cstring>
#include <memory>

#include "core/data_folder.h"
#include "core/records_json.h"
#include "platform/utf8.h"

namespace brantel {

using nlohmann::json;

namespace {

// The copy state as the loader keeps it.
struct Loaded {
  std::map<std::string, bool, std::less<>> initialized;
  std::map<std::string, CopyRecords, std::less<>> done;
};

// Reads the copy state as the program writes it, in pieces, straight into
// the compact records: neither the whole text nor a document tree is held,
// so a Job of a million files costs little beyond its records, and few
// fresh pages (which the system hands out slowly) are touched.
//
// It takes only that form: objects of the known members ("initialized",
// "done", and a Stamp's four), each name once, integers without fraction or
// exponent, booleans, strings of well-formed UTF-8 whose escapes are not
// surrogates. For anything else read() says so, and the general reader
// reads the file and gives its errors, its upgrades and the rules for
// everything else.
class StateReader {
 public:
  explicit StateReader(ReadableFile* file)
      : file_(file), buf_(std::make_unique_for_overwrite<char[]>(kBuffer)) {}

  // *taken is whether the file was of that form; then *out holds it.
  Status read(Loaded* out, bool* taken) {
    *taken = readState(out) && atEnd();
    return err_;
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  // Bytes that stand for themselves inside a string: not the quote, the
  // backslash or a control character.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 256; c++) t[c] = c != '"' && c != '\\';
    return t;
  }();

  // The next byte, or -1 at the end of the file or on an error.
  int peek() {
    if (pos_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) pos_++;
    return c;
  }
  bool fill() {
    if (!err_.ok() || eof_) return false;
    size_t got = 0;
    err_ = file_->read(buf_.get(), kBuffer, &got);
    pos_ = 0;
    end_ = err_.ok() ? got : 0;
    eof_ = got == 0;
    return end_ > 0;
  }
  void skipSpace() {
    // The file is indented: most bytes between values are spaces.
    for (;;) {
      const char* p = buf_.get() + pos_;
      const char* const end = buf_.get() + end_;
      while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
      pos_ = static_cast<size_t>(p - buf_.get());
      if (pos_ < end_ || !fill()) return;
    }
  }
  // Skips white space, then takes c if it comes next.
  bool take(char c) {
    skipSpace();
    if (peek() != static_cast<unsigned char>(c)) return false;
    pos_++;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return peek() < 0 && err_.ok();
  }
  // After a member: true when another follows (','), false at the end of
  // the object ('}'); *bad for anything else.
  bool more(bool* bad) {
    skipSpace();
    const int c = get();
    *bad = c != ',' && c != '}';
    return c == ',';
  }
  // Opens an object; *empty when it closes at once.
  bool open(bool* empty) {
    if (!take('{')) return false;
    *empty = take('}');
    return true;
  }

  bool string(std::string* out) {
    out->clear();
    if (!take('"')) return false;
    bool ascii = true;
    for (;;) {
      if (pos_ == end_ && !fill()) return false;
      // A run of plain bytes at once.
      const auto* const from = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
      const auto* const end = reinterpret_cast<const unsigned char*>(buf_.get() + end_);
      const unsigned char* p = from;
      unsigned char high = 0;
      while (p < end && kPlain[*p]) high |= *p++;
      ascii &= high < 0x80;
      const size_t i = pos_ + static_cast<size_t>(p - from);
      out->append(buf_.get() + pos_, i - pos_);
      pos_ = i;
      if (pos_ == end_) continue;
      const int c = get();
      if (c == '"') break;
      if (c != '\\') return false;  // a control character
      switch (get()) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          char32_t cp = 0;
          for (int k = 0; k < 4; k++) {
            const int h = get();
            int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (v < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(v);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          appendUtf8(*out, cp);
          ascii &= cp < 0x80;
          break;
        }
        default:
          return false;
      }
    }
    if (ascii) return true;
    for (size_t i = 0; i < out->size();) {
      const size_t n = utf8Length(*out, i);
      if (n == 0) return false;
      i += n;
    }
    return true;
  }

  bool integer(int64_t* out) {
    skipSpace();
    const bool negative = peek() == '-';
    if (negative) pos_++;
    const int first = peek();
    uint64_t v = 0;
    int digits = 0;
    for (int c = first; c >= '0' && c <= '9' && digits <= 19; c = peek()) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      digits++;
      pos_++;
    }
    // Leading zeros, -0, fractions, exponents and numbers beyond int64 are
    // left to the general reader.
    const int c = peek();
    if (digits == 0 || digits > 19 || (first == '0' && (digits > 1 || negative))) return false;
    if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return false;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (v > limit) return false;
    *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  bool word(std::string_view w) {
    for (char c : w) {
      if (get() != static_cast<unsigned char>(c)) return false;
    }
    const int c = peek();
    return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  }
  bool boolean(bool* out) {
    skipSpace();
    *out = peek() == 't';
    return word(*out ? "true" : "false");
  }

  bool readInitialized(Loaded* out) {
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    do {
      bool v = false;
      if (!string(&name_) || !take(':') || !boolean(&v)) return false;
      if (!out->initialized.emplace(name_, v).second) return false;
    } while (more(&bad));
    return !bad;
  }

  bool readStamp(Stamp* x) {
    *x = Stamp();
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    unsigned seen = 0;
    do {
      if (!string(&name_) || !take(':')) return false;
      unsigned member = 0;
      bool ok = false;
      if (name_ == "bytes") {
        member = 1;
        ok = integer(&x->Bytes);
      } else if (name_ == "modified") {
        member = 2;
        ok = integer(&x->Modified);
      } else if (name_ == "target") {
        member = 4;
        ok = string(&x->Target);
        if (ok && hasTextForm(x->Target)) x->Target = fromTextForm(x->Target);
      } else if (name_ == "ignored") {
        member = 8;
        ok = boolean(&x->Ignored);
      }
      if (!ok || (seen & member) != 0) return false;
      seen |= member;
    } while (more(&bad));
    return !bad;
  }

  bool readRecords(CopyRecords* records) {
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    do {
      if (!string(&path_) || !take(':') || !readStamp(&stamp_)) return false;
      if (hasTextForm(path_)) path_ = fromTextForm(path_);
      if (records->set(path_, stamp_)) return false;  // a path twice
    } while (more(&bad));
    return !bad;
  }

  bool readDone(Loaded* out) {
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    do {
      if (!string(&name_) || !take(':')) return false;
      auto [records, fresh] = out->done.try_emplace(name_);
      if (!fresh || !readRecords(&records->second)) return false;
    } while (more(&bad));
    return !bad;
  }

  bool readState(Loaded* out) {
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    bool sawInit = false, sawDone = false;
    std::string key;
    do {
      if (!string(&key) || !take(':')) return false;
      if (key == "initialized" && !sawInit) {
        sawInit = true;
        if (!readInitialized(out)) return false;
      } else if (key == "done" && !sawDone) {
        sawDone = true;
        if (!readDone(out)) return false;
      } else {
        return false;
      }
    } while (more(&bad));
    return !bad;
  }

  ReadableFile* const file_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  Status err_;
  std::string name_, path_;  // reused, so that they keep their buffers
  Stamp stamp_;
};

}  // namespace

Status CopyState::load() {
  {
    std::unique_ptr<ReadableFile> file;
    Status s = env_->newReadableFile(path_, &file);
    if (s.isNotFound()) return Status();
    if (!s.ok()) return s;
    Loaded fast;
    bool taken = false;
    s = StateReader(file.get()).read(&fast, &taken);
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

}  // namespace brantel
