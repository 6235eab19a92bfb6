#include "core/activity_checkpoint.h"

#include <algorithm>
#include <charconv>

#include "core/data_folder.h"
#include "core/records_json.h"
#include "platform/sha256.h"

namespace brantel {

using nlohmann::json;

namespace {

constexpr int kFormat = 1;
constexpr int64_t kEdge = 64 * 1024;   // bytes digested at each end
constexpr int64_t kSample = 4 * 1024;  // bytes digested at each place between
constexpr int kPlaces = 32;

// The check closes the file: the body, then this, the digest, and the end.
constexpr std::string_view kCheckKey = ",\n  \"check\": \"";
constexpr std::string_view kClose = "\"\n}\n";

std::string hex(const Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string digestOf(std::string_view text) {
  Sha256 h;
  h.update(text.data(), text.size());
  return hex(h.finish());
}

Status readRange(ReadableFile& file, int64_t at, int64_t size, std::string* buf) {
  buf->resize(static_cast<size_t>(size));
  Status s = file.seek(at);
  if (!s.ok()) return s;
  size_t have = 0;
  while (have < buf->size()) {
    size_t got = 0;
    s = file.read(buf->data() + have, buf->size() - have, &got);
    if (!s.ok()) return s;
    if (got == 0) return Status::Error("the activity file ended early");
    have += got;
  }
  return Status();
}

void addNumber(Sha256& h, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  h.update(buf, static_cast<size_t>(r.ptr - buf));
  h.update("\n", 1);
}

Status mismatch(const std::string& why) { return Status::Error("checkpoint: " + why); }

}  // namespace

Status markLog(Env* env, const std::string& path, int64_t offset, bool exact, LogMark* out) {
  std::unique_ptr<ReadableFile> file;
  Status s = env->newReadableFile(path, &file);
  if (!s.ok()) return s;
  FileInfo info;
  s = file->info(&info);
  if (!s.ok()) return s;
  if (info.size < offset) return mismatch("the log is shorter than the checkpoint");
  if (exact && info.size != offset) return mismatch("the log has lines not accounted for");

  Sha256 h;
  addNumber(h, offset);
  std::string buf;
  auto take = [&](int64_t at, int64_t size) {
    at = std::clamp<int64_t>(at, 0, offset);
    size = std::min(size, offset - at);
    Status r = readRange(*file, at, size, &buf);
    if (r.ok()) h.update(buf.data(), buf.size());
    return r;
  };
  s = take(0, kEdge);
  for (int i = 1; s.ok() && i <= kPlaces; i++) s = take(offset / (kPlaces + 1) * i, kSample);
  if (s.ok()) s = take(offset - kEdge, kEdge);
  if (!s.ok()) return s;
  if (offset > 0 && buf.back() != '\n') return mismatch("the mark is not at the end of a line");
  out->offset = offset;
  out->id = info.id;
  out->digest = hex(h.finish());
  out->modified = info.size == offset ? info.modifiedNs : 0;
  return Status();
}

std::string encodeCheckpoint(const CheckpointData& c) {
  JsonWriter w(true);
  w.beginObject();
  w.member("format", kFormat);
  w.key("log");
  w.beginObject();
  w.member("offset", c.mark.offset);
  // As texts: file numbers use all 64 bits.
  w.member("device", std::to_string(c.mark.id.device));
  w.member("inode", std::to_string(c.mark.id.inode));
  w.member("digest", c.mark.digest);
  w.member("modified", c.mark.modified);
  w.endObject();
  w.member("skipped", static_cast<int64_t>(c.skipped));
  w.key("recent");
  w.beginArray();
  for (const Event& e : c.state.recent) writeRecord(w, e);
  w.endArray();
  w.key("issues");
  w.beginArray();
  for (const Issue& i : c.state.issues) writeRecord(w, i);
  w.endArray();
  // [quarter, successes, failures]
  w.key("quarters");
  w.beginArray();
  for (const auto& [quarter, tally] : c.state.quarters) {
    w.beginArray();
    w.value(quarter);
    w.value(tally.successes);
    w.value(tally.failures);
    w.endArray();
  }
  w.endArray();
  w.key("undated");
  w.beginArray();
  w.value(c.state.undated.successes);
  w.value(c.state.undated.failures);
  w.endArray();
  w.endObject();
  std::string body = w.take();
  std::string text = body.substr(0, body.size() - 2);  // without the closing "\n}"
  text += kCheckKey;
  text += digestOf(body);
  text += kClose;
  return text;
}

Status decodeCheckpoint(std::string_view text, CheckpointData* out) {
  const size_t tail = kCheckKey.size() + 64 + kClose.size();
  if (text.size() < tail || text.substr(text.size() - kClose.size()) != kClose) {
    return mismatch("damaged");
  }
  const size_t at = text.size() - tail;
  if (text.substr(at, kCheckKey.size()) != kCheckKey) return mismatch("damaged");
  std::string body(text.substr(0, at));
  body += "\n}";
  if (digestOf(body) != text.substr(at + kCheckKey.size(), 64)) return mismatch("damaged");

  json v;
  Status s = parseJsonDocument(body, &v);
  if (!s.ok()) return s;
  auto fail = [] { return mismatch("unexpected contents"); };
  try {
    if (!v.is_object() || v.value("format", 0) != kFormat) return mismatch("another format");
    CheckpointData c;
    const json& log = v.at("log");
    c.mark.offset = log.at("offset").get<int64_t>();
    c.mark.id.device = std::stoull(log.at("device").get<std::string>());
    c.mark.id.inode = std::stoull(log.at("inode").get<std::string>());
    c.mark.digest = log.at("digest").get<std::string>();
    c.mark.modified = log.at("modified").get<int64_t>();
    c.skipped = v.at("skipped").get<size_t>();
    for (const json& e : v.at("recent")) {
      Event x;
      s = readRecord(e, &x);
      if (!s.ok()) return s;
      c.state.recent.push_back(std::move(x));
    }
    if (c.state.recent.size() > Activity::kRecentLimit) return fail();
    for (const json& e : v.at("issues")) {
      Issue x;
      s = readRecord(e, &x);
      if (!s.ok()) return s;
      c.state.issues.push_back(std::move(x));
    }
    for (const json& q : v.at("quarters")) {
      if (q.size() != 3) return fail();
      c.state.quarters[q.at(0).get<int64_t>()] = {q.at(1).get<int32_t>(), q.at(2).get<int32_t>()};
    }
    const json& undated = v.at("undated");
    if (undated.size() != 2) return fail();
    c.state.undated = {undated.at(0).get<int32_t>(), undated.at(1).get<int32_t>()};
    *out = std::move(c);
  } catch (const std::exception&) {
    return fail();
  }
  return Status();
}

bool ActivityCheckpoint::load(CheckpointData* out) {
  {
    MutexLock lock(&mu_);
    lastWrite_ = clock_->steadyNow();
  }
  std::string text;
  if (!env_->readFile(path_, &text).ok()) return false;
  CheckpointData c;
  if (!decodeCheckpoint(text, &c).ok()) return false;
  LogMark now;
  if (!markLog(env_, logPath_, c.mark.offset, false, &now).ok()) return false;
  // Lines appended since change the time; a log that still ends at the mark
  // must not have been touched.
  if (now.id != c.mark.id || now.digest != c.mark.digest ||
      (now.modified != 0 && now.modified != c.mark.modified)) {
    return false;
  }
  *out = std::move(c);
  return true;
}

void ActivityCheckpoint::noteLines(size_t n, int64_t end, const Activity& activity,
                                   size_t skipped) {
  MutexLock lock(&mu_);
  uncovered_ += n;
  if (uncovered_ == 0 || end == ActivityLog::kUnknownEnd) return;
  if (uncovered_ >= due_ || clock_->steadyNow() - lastWrite_ >= kEveryTime) {
    write(end, activity, skipped);
  }
}

void ActivityCheckpoint::save(int64_t end, const Activity& activity, size_t skipped) {
  MutexLock lock(&mu_);
  if (uncovered_ == 0 || end == ActivityLog::kUnknownEnd) return;
  write(end, activity, skipped);
}

void ActivityCheckpoint::write(int64_t end, const Activity& activity, size_t skipped) {
  lastWrite_ = clock_->steadyNow();
  CheckpointData c;
  c.skipped = skipped;
  // Exact: bytes that another program appended would not be in the state.
  Status s = markLog(env_, logPath_, end, true, &c.mark);
  if (s.ok()) {
    c.state = activity.snapshot();
    s = saveJSON(env_, path_, encodeCheckpoint(c));
  }
  if (s.ok()) {
    uncovered_ = 0;
    due_ = kEveryLines;
  } else {
    // Tried again after as many lines or as long a time again.
    due_ = uncovered_ + kEveryLines;
  }
}

}  // namespace brantel
