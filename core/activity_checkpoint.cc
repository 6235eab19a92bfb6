/*
 * Writes and reads the activity checkpoint: a JSON snapshot of Activity's state, closed by a
 * SHA-256 of the text before it, plus a LogMark that ties the snapshot to the log's first bytes.
 * encodeCheckpoint writes the members in a fixed order and then appends the check.
 * decodeCheckpoint verifies the check before parsing, then hands the text to readCheckpoint,
 * readFast and readTally, which use simdjson's On-Demand API. markLog digests the log's length and
 * sampled byte ranges. load re-marks the live log at the saved offset and compares the two marks,
 * while save marks the exact end of an already opened log before writing.
 */
#include "core/activity_checkpoint.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>

#include "core/data_folder.h"
#include "core/records_json.h"
#include "platform/sha256.h"
#include "platform/utf8.h"

namespace brantel {

namespace {

// A checkpoint whose format member holds another value is refused with its own message instead of
// being read.
constexpr int kFormat = 1;
constexpr int64_t kEdge = 64 * 1024;   // bytes digested at each end
constexpr int64_t kSample = 4 * 1024;  // bytes digested at each place between
// With these sizes a mark reads at most 64 + 32 × 4 + 64 = 256 KiB, however long the log is.
constexpr int kPlaces = 32;

// The check closes the file: the body, then this, the digest, and the end.
constexpr std::string_view kCheckKey = ",\n  \"check\": \"";
constexpr std::string_view kClose = "\"\n}\n";

// Writes the high nibble first, so a byte 0x3a becomes "3a"; the 32 bytes of a SHA-256 give the 64
// characters that decodeCheckpoint expects.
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

// Fills buf with exactly size bytes from at. It loops because a read may return fewer bytes, and a
// read of zero bytes before buf is full is an error rather than a short result.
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

// The number goes into the digest in decimal, followed by a line feed, so logs marked at different
// offsets digest different input even when every sampled byte matches.
void addNumber(Sha256& h, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  h.update(buf, static_cast<size_t>(r.ptr - buf));
  h.update("\n", 1);
}

Status mismatch(const std::string& why) { return Status::Error("checkpoint: " + why); }

// Reads the members of a record that its table names (texts and numbers);
// others are skipped. Texts come back from their text form.
template <typename R>
simdjson::error_code readFast(simdjson::ondemand::value v, R* r) {
  simdjson::ondemand::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  for (auto item : obj) {
    simdjson::ondemand::field f;
    std::string_view name;
    if (auto e = std::move(item).get(f)) return e;
    if (auto e = f.unescaped_key().get(name)) return e;
    simdjson::error_code err = simdjson::SUCCESS;
    // forEachMember walks the record's member table. Only the member whose name equals the key
    // reads the value, and a key that matches no member leaves its value unread for the object
    // iteration to pass over.
    forEachMember<R>([&](const auto& m) {
      if (err != simdjson::SUCCESS || m.name != name) return;
      auto& field = r->*(m.field);
      using T = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<T, std::string>) {
        std::string_view t;
        err = f.value().get_string().get(t);
        if (!err) field = hasTextForm(t) ? fromTextForm(t) : std::string(t);
      } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t>) {
        int64_t n = 0;
        err = f.value().get_int64().get(n);
        if (!err) field = static_cast<T>(n);
      } else {
        // A table member of any other type fails the whole checkpoint as soon as its key appears
        // in the JSON.
        err = simdjson::INCORRECT_TYPE;
      }
    });
    if (err) return err;
  }
  return simdjson::SUCCESS;
}

// Reads [successes, failures], or [quarter, successes, failures] when quarter is non-null; a
// fourth element is refused before it is read.
simdjson::error_code readTally(simdjson::ondemand::array a, int64_t* quarter, Activity::Tally* t) {
  int64_t v[3] = {0, 0, 0};
  size_t n = 0;
  for (auto x : a) {
    if (n == 3) return simdjson::INCORRECT_TYPE;
    if (auto e = x.get_int64().get(v[n])) return e;
    n++;
  }
  const bool withQuarter = quarter != nullptr;
  if (n != (withQuarter ? 3u : 2u)) return simdjson::INCORRECT_TYPE;
  if (withQuarter) *quarter = v[0];
  t->successes = static_cast<int32_t>(v[withQuarter ? 1 : 0]);
  t->failures = static_cast<int32_t>(v[withQuarter ? 2 : 1]);
  return simdjson::SUCCESS;
}

Status readCheckpoint(const std::string& body, CheckpointData* out) {
  using simdjson::ondemand::object;
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  auto bad = [] { return mismatch("unexpected contents"); };
  // The capacity tells simdjson how much readable room follows the text, which is why every path
  // into this function reserves kCheckpointPadding beyond the body.
  if (parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) return bad();
  object top;
  if (doc.get_object().get(top)) return bad();
  CheckpointData c;
  int seen = 0;  // members found, each once
  bool formatOk = false;
  for (auto item : top) {
    simdjson::ondemand::field f;
    std::string_view name;
    if (std::move(item).get(f) || f.unescaped_key().get(name)) return bad();
    simdjson::error_code err = simdjson::SUCCESS;
    if (name == "format") {
      int64_t v = 0;
      err = f.value().get_int64().get(v);
      // A format member that parses but differs still counts as seen, so the check after the loop
      // reports "another format" rather than bad contents.
      formatOk = !err && v == kFormat;
    } else if (name == "log") {
      object log;
      err = f.value().get_object().get(log);
      std::string_view device, inode, digest;
      // Each key is looked up in the log object, so any missing or mistyped member fails the whole
      // checkpoint.
      if (!err) err = log["offset"].get_int64().get(c.mark.offset);
      if (!err) err = log["device"].get_string().get(device);
      if (!err) err = log["inode"].get_string().get(inode);
      if (!err) err = log["digest"].get_string().get(digest);
      if (!err) err = log["modified"].get_int64().get(c.mark.modified);
      if (!err) {
        // Device and inode were written as decimal text; the whole text must be digits, so "",
        // "12x" or a value beyond 64 bits is refused.
        auto number = [&](std::string_view t, uint64_t* v) {
          auto r = std::from_chars(t.data(), t.data() + t.size(), *v);
          return r.ec == std::errc() && r.ptr == t.data() + t.size();
        };
        if (!number(device, &c.mark.id.device) || !number(inode, &c.mark.id.inode)) return bad();
        c.mark.digest = std::string(digest);
      }
    } else if (name == "skipped") {
      uint64_t v = 0;
      err = f.value().get_uint64().get(v);
      c.skipped = static_cast<size_t>(v);
    } else if (name == "recent" || name == "issues") {
      simdjson::ondemand::array a;
      err = f.value().get_array().get(a);
      // Issues are counted first, so that thousands of them are not moved
      // again and again as the vector grows.
      size_t count = 0;
      // Only issues are counted ahead, because recent is capped at kRecentLimit and stays small.
      if (!err && name == "issues") err = a.count_elements().get(count);
      if (!err && count > 0) c.state.issues.reserve(count);
      for (auto x : a) {
        simdjson::ondemand::value v;
        if (!err) err = x.get(v);
        if (err) break;
        if (name == "recent") {
          // More than kRecentLimit recent Events cannot come from Activity, so such a file is
          // refused instead of trimmed.
          if (c.state.recent.size() == Activity::kRecentLimit) return bad();
          err = readFast(v, &c.state.recent.emplace_back());
        } else {
          err = readFast(v, &c.state.issues.emplace_back());
        }
      }
    } else if (name == "quarters") {
      simdjson::ondemand::array a;
      err = f.value().get_array().get(a);
      for (auto x : a) {
        simdjson::ondemand::array q;
        int64_t quarter = 0;
        Activity::Tally t;
        if (!err) err = x.get_array().get(q);
        if (!err) err = readTally(q, &quarter, &t);
        if (err) break;
        // A quarter listed twice keeps its last tally.
        c.state.quarters[quarter] = t;
      }
    } else if (name == "undated") {
      simdjson::ondemand::array a;
      err = f.value().get_array().get(a);
      if (!err) err = readTally(a, nullptr, &c.state.undated);
    } else {
      // Unknown members are passed over and do not count toward the seven expected.
      continue;
    }
    if (err) return bad();
    seen++;
  }
  // Checked after the loop, so a missing format member also reads as another format.
  if (!formatOk) return mismatch("another format");
  // The seven counted members are format, log, skipped, recent, issues, quarters and undated.
  if (seen != 7) return bad();
  *out = std::move(c);
  return Status();
}

}  // namespace

Status openLog(Env* env, const std::string& path, OpenLog* out) {
  Status s = env->newReadableFile(path, &out->file);
  if (s.ok()) s = out->file->info(&out->info);
  return s;
}

Status markLog(Env* env, const std::string& path, int64_t offset, bool exact, LogMark* out) {
  OpenLog log;
  Status s = openLog(env, path, &log);
  if (!s.ok()) return s;
  return markLog(log, offset, exact, out);
}

Status markLog(OpenLog& log, int64_t offset, bool exact, LogMark* out) {
  const FileInfo& info = log.info;
  ReadableFile& file = *log.file;
  // Fails when the log was shorter at opening than the mark, which means it was truncated or
  // replaced.
  if (info.size < offset) return mismatch("the log is shorter than the checkpoint");
  if (exact && info.size != offset) return mismatch("the log has lines not accounted for");

  Sha256 h;
  addNumber(h, offset);
  std::string buf;
  auto take = [&](int64_t at, int64_t size) {
    // Every range is kept inside [0, offset): with offset 1000, take(0, kEdge) reads bytes 0 to
    // 999, and the final take(offset - kEdge, kEdge) clamps at to 0 and reads the same 1000 bytes
    // again.
    at = std::clamp<int64_t>(at, 0, offset);
    size = std::min(size, offset - at);
    Status r = readRange(file, at, size, &buf);
    if (r.ok()) h.update(buf.data(), buf.size());
    return r;
  };
  Status s = take(0, kEdge);
  // The places are spread evenly: with offset 330000 the step is 330000 / 33 = 10000, giving
  // samples at 10000, 20000, … 320000.
  for (int i = 1; s.ok() && i <= kPlaces; i++) s = take(offset / (kPlaces + 1) * i, kSample);
  if (s.ok()) s = take(offset - kEdge, kEdge);
  if (!s.ok()) return s;
  // buf still holds the last range, which ends at offset, so its last byte is the one before the
  // mark; an offset of 0 has no such byte and needs no check.
  if (offset > 0 && buf.back() != '\n') return mismatch("the mark is not at the end of a line");
  out->offset = offset;
  out->id = info.id;
  out->digest = hex(h.finish());
  // The time is trusted only when the file ended exactly at the mark; after an append, load
  // compares 0 and skips the time check.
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
  // The quarters map is ordered, so quarters are written in ascending order and equal snapshots
  // encode to equal text.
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
  // The check member is spliced in before the closing brace, and the digest is taken over body
  // with its "\n}" so that decode can rebuild the same text.
  std::string text = body.substr(0, body.size() - 2);  // without the closing "\n}"
  text += kCheckKey;
  text += digestOf(body);
  text += kClose;
  return text;
}

const size_t kCheckpointPadding = simdjson::SIMDJSON_PADDING;

Status decodeCheckpoint(std::string_view text, CheckpointData* out) {
  std::string own;
  // Copies once into a buffer that already has the padding, so the rvalue overload needs no second
  // copy.
  own.reserve(text.size() + kCheckpointPadding);
  own.append(text);
  return decodeCheckpoint(std::move(own), out);
}

Status decodeCheckpoint(std::string&& text, CheckpointData* out) {
  const size_t tail = kCheckKey.size() + 64 + kClose.size();
  std::string_view all = text;
  // The fixed tail is kCheckKey (14 bytes), 64 hex digits and kClose (4 bytes), 82 bytes in all;
  // anything shorter, or not ending in kClose, is damaged.
  if (all.size() < tail || all.substr(all.size() - kClose.size()) != kClose) {
    return mismatch("damaged");
  }
  const size_t at = all.size() - tail;
  if (all.substr(at, kCheckKey.size()) != kCheckKey) return mismatch("damaged");
  const std::string check(all.substr(at + kCheckKey.size(), 64));
  // The body is the text up to the check, closed again; it stays in the
  // text's buffer, whose spare room holds simdjson's padding (a copy of a
  // large text touches as many fresh pages again).
  std::string body = std::move(text);
  // Shrinking keeps the capacity, so after "\n}" is appended the reserve below normally finds the
  // room already there.
  body.resize(at);
  body += "\n}";
  body.reserve(body.size() + kCheckpointPadding);  // no copy when the room is there
  // The digest is compared before any parsing, so the parser only ever sees text that the writer
  // produced whole.
  if (digestOf(body) != check) return mismatch("damaged");

  // Read with simdjson's On-Demand parser straight into the records: with
  // many open Issues a document tree would cost more than the rest of the
  // start-up.
  try {
    // An exception raised while reading is turned into the same mismatch as bad contents, so
    // callers only ever get a Status.
    return readCheckpoint(body, out);
  } catch (const std::exception&) {
    return mismatch("unexpected contents");
  }
}

bool ActivityCheckpoint::load(CheckpointData* out) const {
  std::string text;
  // Reads the file with padding room so that decoding can parse in place.
  if (!env_->readFile(path_, &text, kCheckpointPadding).ok()) return false;
  CheckpointData c;
  if (!decodeCheckpoint(std::move(text), &c).ok()) return false;
  LogMark now;
  // Not exact, because the log may have grown since the checkpoint; only the bytes before the
  // saved offset must match.
  if (!markLog(env_, logPath_, c.mark.offset, false, &now).ok()) return false;
  // Lines appended since change the time; a log that still ends at the mark
  // must not have been touched.
  if (now.id != c.mark.id || now.digest != c.mark.digest ||
      (now.modified != 0 && now.modified != c.mark.modified)) {
    // Any difference means the log was replaced, truncated, rewritten or edited in place, and the
    // caller reads the log from its start.
    return false;
  }
  *out = std::move(c);
  return true;
}

Status ActivityCheckpoint::save(OpenLog& log, int64_t end, CheckpointData* c) const {
  // Exact: the length that the OpenLog recorded at opening must equal end, otherwise the state
  // misses lines and nothing is written.
  Status s = markLog(log, end, true, &c->mark);
  if (!s.ok()) return s;
  return saveJSON(env_, path_, encodeCheckpoint(*c));
}

}  // namespace brantel
