#include "core/manager.h"

#include "core/json_writer.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/data_folder.h"
#include "core/records_json.h"
#include "platform/path.h"

namespace brantel {

using nlohmann::json;

namespace {

Status notAnObject(const json& v, const char* what) {
  const char* type = v.is_array()     ? "array"
                     : v.is_string()  ? "string"
                     : v.is_boolean() ? "bool"
                                      : "number";
  return Status::Error(std::string("json: cannot unmarshal ") + type + " into " + what);
}

// Reads a file that may be missing: *found says whether it was there.
Status readOptional(Env* env, const std::string& path, std::string* out, bool* found) {
  Status s = env->readFile(path, out);
  *found = s.ok();
  if (s.isNotFound()) return Status();
  return s;
}

// Reads and parses an optional JSON file: *found is false when it is missing.
Status readOptionalJson(Env* env, const std::string& path, std::string* text, json* v,
                        bool* found) {
  Status s = readOptional(env, path, text, found);
  if (!s.ok() || !*found) return s;
  return parseJsonDocument(*text, v);
}

// ---- One activity line ----

// line with every byte that is not part of valid UTF-8 replaced by U+FFFD.
void replaceInvalidUtf8(std::string_view line, std::string* out) {
  out->clear();
  for (size_t i = 0; i < line.size();) {
    size_t n = utf8Length(line, i);
    if (n == 0) {
      out->append("\xEF\xBF\xBD");
      i++;
    } else {
      out->append(line.data() + i, n);
      i += n;
    }
  }
}

// The reused state of one thread's line parser. simdjson reads up to
// SIMDJSON_PADDING bytes past the end of its input, so every line is copied
// into a buffer with that much room behind it.
struct LineParser {
  simdjson::ondemand::parser parser;
  std::string padded;
  std::string repaired;
};

LineParser& lineParser() {
  thread_local LineParser p;
  return p;
}

std::string jsonError(simdjson::error_code e) {
  return std::string("invalid activity line: ") + simdjson::error_message(e);
}

Status typeError(std::string_view name, const char* want) {
  return Status::Error("json: cannot unmarshal into field \"" + std::string(name) + "\" of type " +
                       want);
}

enum class Member {
  kUnknown,
  kJobId,
  kSource,
  kTime,
  kJob,
  kStatus,
  kFile,
  kDestination,
  kBytes,
  kAttempt,
  kDuration,
  kCode,
  kMessage,
  // The older line form.
  kFilename,
  kSize,
  kDurationMs,
};

template <size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  return std::memcmp(key.data(), name, N - 1) == 0;
}

// Every line names up to fifteen members; dispatching on the length first
// keeps this to one or two short comparisons per member.
Member memberNamed(std::string_view k) {
  switch (k.size()) {
    case 3:
      if (is(k, "job")) return Member::kJob;
      break;
    case 4:
      if (is(k, "time")) return Member::kTime;
      if (is(k, "file")) return Member::kFile;
      if (is(k, "code")) return Member::kCode;
      if (is(k, "size")) return Member::kSize;
      break;
    case 5:
      if (is(k, "jobId")) return Member::kJobId;
      if (is(k, "bytes")) return Member::kBytes;
      break;
    case 6:
      if (is(k, "source")) return Member::kSource;
      if (is(k, "status")) return Member::kStatus;
      break;
    case 7:
      if (is(k, "message")) return Member::kMessage;
      if (is(k, "attempt")) return Member::kAttempt;
      break;
    case 8:
      if (is(k, "duration")) return Member::kDuration;
      if (is(k, "filename")) return Member::kFilename;
      break;
    case 10:
      if (is(k, "durationMs")) return Member::kDurationMs;
      break;
    case 11:
      if (is(k, "destination")) return Member::kDestination;
      break;
  }
  return Member::kUnknown;
}

std::string* textMember(Event& e, Member m) {
  switch (m) {
    case Member::kJobId:
      return &e.JobID;
    case Member::kSource:
      return &e.Source;
    case Member::kTime:
      return &e.Time;
    case Member::kJob:
      return &e.Job;
    case Member::kStatus:
      return &e.Status;
    case Member::kFile:
      return &e.File;
    case Member::kDestination:
      return &e.Destination;
    case Member::kCode:
      return &e.Code;
    case Member::kMessage:
      return &e.Message;
    default:
      return nullptr;
  }
}

Status parseLine(LineParser& p, std::string_view line, Event* out, bool* badUtf8) {
  Event& e = *out;
  e.JobID.clear();
  e.Source.clear();
  e.Time.clear();
  e.Job.clear();
  e.Status.clear();
  e.File.clear();
  e.Destination.clear();
  e.Bytes = 0;
  e.Attempt = 0;
  e.Duration = 0;
  e.Code.clear();
  e.Message.clear();

  const size_t need = line.size() + simdjson::SIMDJSON_PADDING;
  if (p.padded.size() < need) p.padded.resize(std::max(need, p.padded.size() * 2));
  std::memcpy(p.padded.data(), line.data(), line.size());
  std::memset(p.padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);

  using simdjson::ondemand::json_type;
  simdjson::ondemand::document doc;
  auto err = p.parser.iterate(p.padded.data(), line.size(), p.padded.size()).get(doc);
  if (err) {
    *badUtf8 = err == simdjson::UTF8_ERROR;
    return Status::Error(jsonError(err));
  }
  simdjson::ondemand::object obj;
  if ((err = doc.get_object().get(obj))) return Status::Error(jsonError(err));

  // The older line form is read leniently: a value of the wrong type there
  // only means that the older form does not apply.
  std::string_view oldName;
  int64_t oldSize = 0;
  int64_t oldDuration = 0;

  for (auto item : obj) {
    simdjson::ondemand::field field;
    if ((err = std::move(item).get(field))) return Status::Error(jsonError(err));
    // Names are compared as written unless they hold escapes; stage one has
    // made sure that the closing quote exists.
    const char* raw = field.key().raw();
    const char* q = raw;
    bool escaped = false;
    while (*q != '"') {
      if (*q == '\\') {
        escaped = true;
        q++;
      }
      q++;
    }
    std::string_view key(raw, static_cast<size_t>(q - raw));
    if (escaped && (err = field.unescaped_key().get(key))) return Status::Error(jsonError(err));
    Member member = memberNamed(key);
    // Unknown members are skipped over by their brackets and quotes; their
    // content is not checked further, which costs nothing on the lines the
    // program writes and keeps the replay fast.
    if (member == Member::kUnknown) continue;

    simdjson::ondemand::value v = field.value();
    json_type t;
    if ((err = v.type().get(t))) return Status::Error(jsonError(err));
    // Null leaves a member as it was.
    if (t == json_type::null) continue;

    if (std::string* text = textMember(e, member)) {
      std::string_view x;
      if (t != json_type::string || v.get_string().get(x) != simdjson::SUCCESS) {
        return typeError(key, "string");
      }
      text->assign(x.data(), x.size());
      continue;
    }
    int64_t n = 0;
    bool isInt = t == json_type::number && v.get_int64().get(n) == simdjson::SUCCESS;
    switch (member) {
      case Member::kBytes:
        if (!isInt) return typeError(key, "int64");
        e.Bytes = n;
        break;
      case Member::kDuration:
        if (!isInt) return typeError(key, "int64");
        e.Duration = n;
        break;
      case Member::kAttempt:
        if (!isInt || n < std::numeric_limits<int32_t>::min() ||
            n > std::numeric_limits<int32_t>::max()) {
          return typeError(key, "int");
        }
        e.Attempt = static_cast<int32_t>(n);
        break;
      case Member::kSize:
        if (isInt) oldSize = n;
        break;
      case Member::kDurationMs:
        if (isInt) oldDuration = n;
        break;
      case Member::kFilename:
        // The parser's string buffer keeps x valid until the next line.
        if (t == json_type::string && v.get_string().get(oldName) != simdjson::SUCCESS) {
          oldName = {};
        }
        break;
      default:
        break;
    }
  }
  // A location inside the document means something follows the object.
  if (doc.current_location().error() == simdjson::SUCCESS) {
    return Status::Error("invalid activity line: text after the object");
  }

  if (!oldName.empty()) {
    e.File.assign(oldName.data(), oldName.size());
    e.Bytes = oldSize;
    e.Duration = oldDuration;
  }
  return Status();
}

}  // namespace

Status parseEvent(std::string_view line, Event* out) {
  LineParser& p = lineParser();
  // Also catches the exceptions that a throwing build of simdjson may raise.
  try {
    bool badUtf8 = false;
    Status s = parseLine(p, line, out, &badUtf8);
    if (badUtf8) {
      // Strings with broken UTF-8 are read with U+FFFD in place of the bad
      // bytes, as the writer would have written them.
      replaceInvalidUtf8(line, &p.repaired);
      std::string repaired = std::move(p.repaired);
      s = parseLine(p, repaired, out, &badUtf8);
      p.repaired = std::move(repaired);
    }
    return s;
  } catch (const std::exception& e) {
    return Status::Error(std::string("invalid activity line: ") + e.what());
  }
}

// ---- Files ----

Status backup(Env* env, const std::string& path, const std::string& original) {
  std::string name = path;
  const std::string ext = ".json";
  if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    name.resize(name.size() - ext.size());
  }
  name += ".v1.json";

  FileInfo info;
  Status s = env->stat(name, &info);
  // An existing backup holds the content from before the first upgrade; one
  // whose existence is unknown is treated as existing, so it is never replaced.
  if (!s.isNotFound()) return Status();

  // The exclusive create never replaces a backup that appeared meanwhile. A
  // partly written backup is removed: kept, it would stand for the original
  // forever and the next upgrade would not write the real one.
  std::unique_ptr<WritableFile> file;
  s = env->newWritableFile(name, WriteMode::kExclusive, kPrivateFile, &file);
  if (!s.ok()) return s;
  size_t written = 0;
  s = file->write(original.data(), original.size(), &written);
  if (s.ok()) s = file->sync();
  Status c = file->close();
  if (s.ok()) s = c;
  if (!s.ok()) env->remove(name).ignore();
  return s;
}

namespace {

// Reads path line by line into fn; *endsWithNewline tells whether the last
// byte of a non-empty file was a line feed (true for an empty file).
Status readLines(Env* env, const std::string& path, size_t maxLine,
                 const std::function<bool(std::string_view)>& fn, bool* endsWithNewline) {
  *endsWithNewline = true;
  std::unique_ptr<ReadableFile> file;
  Status s = env->newReadableFile(path, &file);
  if (!s.ok()) return s;

  // One buffer for the whole file: lines are handed out as views into it.
  // It grows only when a single line does not fit, up to maxLine and its end.
  const size_t limit = maxLine + 2;  // the line, a carriage return, a line feed
  std::string buf(std::min<size_t>(256 * 1024, limit), '\0');
  size_t start = 0;   // first byte not yet handed out
  size_t end = 0;     // end of the bytes read
  size_t lineNo = 0;  // lines handed out so far
  auto tooLong = [&] {
    return Status::Error("read " + path + ": line " + std::to_string(lineNo + 1) +
                         " is longer than " + std::to_string(maxLine) + " bytes");
  };
  auto emit = [&](size_t from, size_t to) {
    if (to > from && buf[to - 1] == '\r') to--;
    lineNo++;
    return fn(std::string_view(buf.data() + from, to - from));
  };

  for (;;) {
    size_t scan = start;
    while (scan < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scan, '\n', end - scan));
      if (nl == nullptr) break;
      size_t at = static_cast<size_t>(nl - buf.data());
      size_t len = at - start;
      if (len > 0 && buf[at - 1] == '\r') len--;
      if (len > maxLine) return tooLong();
      if (!emit(start, at)) return Status();
      start = scan = at + 1;
    }
    if (end - start > maxLine + 1) return tooLong();  // no line feed in reach

    // Keep the unfinished line and make room behind it.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, limit));

    size_t got = 0;
    s = file->read(buf.data() + end, buf.size() - end, &got);
    if (!s.ok()) return s;
    if (got == 0) break;
    end += got;
  }
  if (end > start) {
    *endsWithNewline = false;
    size_t len = end - start;
    if (buf[end - 1] == '\r') len--;
    if (len > maxLine) return tooLong();
    emit(start, end);
  }
  return Status();
}

}  // namespace

Status forEachLine(Env* env, const std::string& path, size_t maxLine,
                   const std::function<bool(std::string_view)>& fn) {
  bool endsWithNewline = true;
  return readLines(env, path, maxLine, fn, &endsWithNewline);
}

// ---- The Manager ----

Manager::Manager(std::string dir, Options options)
    : data_(std::move(dir)), env_(options.env), clock_(options.clock) {}

Status Manager::NewManager(const std::string& dir, std::unique_ptr<Manager>* out, Options options) {
  if (options.env == nullptr) options.env = Env::Default();
  if (options.clock == nullptr) options.clock = Clock::Real();
  Status s = options.env->createDirs(dir, kPrivateDir);
  if (!s.ok()) return s;
  std::unique_ptr<Manager> m(new Manager(dir, options));
  s = m->load();
  if (!s.ok()) return s;
  *out = std::move(m);
  return Status();
}

std::string Manager::path(const char* name) const { return joinPath(data_, name); }

std::string Manager::keyOf(const std::string& id, const std::string& source) {
  if (id.empty() || source.empty()) return std::string();
  std::string key;
  key.reserve(id.size() + 1 + source.size());
  key.append(id);
  key.push_back('\0');
  key.append(source);
  return key;
}

Status Manager::saveState() { return saveJSON(env_, path("state.json"), encodeState(state_)); }

Status Manager::load() {
  Status s = loadLanguage();
  if (s.ok()) s = loadAlerts();
  if (s.ok()) s = loadJobs();
  if (s.ok()) s = loadState();
  if (s.ok()) s = replayActivity();
  return s;
}

Status Manager::loadLanguage() {
  std::string text;
  json v;
  bool found = false;
  Status s = readOptionalJson(env_, path("language.json"), &text, &v, &found);
  if (!s.ok() || !found) return s;
  if (v.is_null()) return Status();
  if (!v.is_object()) return notAnObject(v, "language");
  std::string language;
  s = getMember(v, "language", &language);
  if (!s.ok()) return s;
  if (validLanguage(language)) language_ = language;
  return Status();
}

Status Manager::loadAlerts() {
  std::string text;
  json v;
  bool found = false;
  Status s = readOptionalJson(env_, path("alerts.json"), &text, &v, &found);
  if (!s.ok() || !found) return s;
  if (!v.is_null()) {
    s = readAlerts(v, &alerts_);
    if (!s.ok()) return s;
  }
  if (alerts_.CooldownMinutes < 1 || alerts_.CooldownMinutes > 120) alerts_.CooldownMinutes = 5;
  return Status();
}

Status Manager::loadJobs() {
  const std::string file = path("jobs.json");
  std::string text;
  json v;
  bool found = false;
  Status s = readOptionalJson(env_, file, &text, &v, &found);
  if (!s.ok() || !found) return s;
  s = readJobList(v, &jobs_);
  if (!s.ok()) return s;

  // Older files name "recursive" "subfolders" and "sha" "verifySha". The
  // document already parsed holds every entry's members as written, so it
  // serves as the raw view of the same bytes.
  bool upgraded = false;
  if (v.is_array()) {
    for (size_t i = 0; i < v.size() && i < jobs_.size(); i++) {
      const json& entry = v[i];
      if (!entry.is_object()) continue;
      auto take = [&](const char* current, const char* older, bool* field) {
        if (entry.contains(current)) return;
        auto it = entry.find(older);
        if (it == entry.end()) return;
        upgraded = true;
        if (it->is_boolean()) *field = it->get<bool>();
      };
      take("recursive", "subfolders", &jobs_[i].Recursive);
      take("sha", "verifySha", &jobs_[i].SHA);
    }
  }
  if (!upgraded) return Status();
  s = backup(env_, file, text);
  if (!s.ok()) return s;
  return saveJSON(env_, file, encodeJobs(jobs_));
}

Status Manager::loadState() {
  const std::string file = path("state.json");
  std::string text;
  json v;
  bool found = false;
  Status s = readOptionalJson(env_, file, &text, &v, &found);
  if (!s.ok() || !found) return s;
  s = readState(v, &state_);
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
          state_.Done[job.key()][entry.key()] = std::move(x);
          upgraded = true;
        }
      }
    }
  }
  if (!upgraded) return Status();
  s = backup(env_, file, text);
  if (!s.ok()) return s;
  return saveState();
}

Status Manager::replayActivity() {
  // Only the last kRecentLimit Events are kept. Lines are parsed straight
  // into a ring with one spare slot, whose strings keep their capacity, so a
  // long log costs no allocation or copy per line; the slot written next only
  // ever holds an Event that is no longer among the last kRecentLimit.
  const size_t slots = kRecentLimit + 1;
  std::vector<Event> ring(slots);
  size_t count = 0;
  bool endsWithNewline = true;
  Status s = readLines(
      env_, path("activity.jsonl"), kMaxLogLine,
      [&](std::string_view line) {
        Event& x = ring[count % slots];
        if (!parseEvent(line, &x).ok()) {
          skippedLines_++;
          return true;
        }
        account(x, true);
        count++;
        return true;
      },
      &endsWithNewline);
  if (s.isNotFound()) return Status();
  if (!s.ok()) return s;
  logTorn_ = !endsWithNewline;

  size_t kept = std::min(count, kRecentLimit);
  for (size_t i = count - kept; i < count; i++) recent_.push_back(std::move(ring[i % slots]));
  return Status();
}

}  // namespace brantel
