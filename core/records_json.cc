#include "core/records_json.h"

#include <limits>
#include <sstream>

namespace brantel {

using nlohmann::json;

bool validLanguage(const std::string& x) { return x == "tr" || x == "en" || x == "de"; }

void writeJob(JsonWriter& w, const Job& j) {
  w.beginObject();
  w.member("id", j.ID);
  w.member("name", j.Name);
  w.member("source", j.Source);
  w.member("destination", j.Destination);
  w.member("extensions", j.Extensions);
  w.member("recursive", j.Recursive);
  w.member("preserve", j.Preserve);
  w.member("collision", j.Collision);
  w.member("sha", j.SHA);
  w.member("existing", j.Existing);
  w.member("enabled", j.Enabled);
  w.endObject();
}

void writeStamp(JsonWriter& w, const Stamp& s) {
  w.beginObject();
  w.member("bytes", s.Bytes);
  w.member("modified", s.Modified);
  w.member("target", s.Target);
  w.member("ignored", s.Ignored);
  w.endObject();
}

void writeState(JsonWriter& w, const State& s) {
  w.beginObject();
  w.key("initialized");
  w.beginObject();
  for (const auto& [id, v] : s.Initialized) w.member(id, v);
  w.endObject();
  w.key("done");
  w.beginObject();
  for (const auto& [id, files] : s.Done) {
    w.key(id);
    w.beginObject();
    for (const auto& [path, stamp] : files) {
      w.key(path);
      writeStamp(w, stamp);
    }
    w.endObject();
  }
  w.endObject();
  w.endObject();
}

void writeEvent(JsonWriter& w, const Event& e) {
  w.beginObject();
  if (!e.JobID.empty()) w.member("jobId", e.JobID);
  if (!e.Source.empty()) w.member("source", e.Source);
  w.member("time", e.Time);
  w.member("job", e.Job);
  w.member("status", e.Status);
  w.member("file", e.File);
  w.member("destination", e.Destination);
  w.member("bytes", e.Bytes);
  w.member("attempt", e.Attempt);
  w.member("duration", e.Duration);
  if (!e.Code.empty()) w.member("code", e.Code);
  w.member("message", e.Message);
  w.endObject();
}

void writeIssue(JsonWriter& w, const Issue& i) {
  w.beginObject();
  w.member("jobId", i.JobID);
  w.member("job", i.Job);
  w.member("file", i.File);
  w.member("source", i.Source);
  w.member("code", i.Code);
  w.member("message", i.Message);
  w.member("since", i.Since);
  w.member("last", i.Last);
  w.endObject();
}

void writeAlerts(JsonWriter& w, const AlertSettings& a) {
  w.beginObject();
  w.member("errors", a.Errors);
  w.member("recovery", a.Recovery);
  w.member("cooldownMinutes", a.CooldownMinutes);
  w.endObject();
}

void writeStats(JsonWriter& w, const Stats& s) {
  w.beginObject();
  w.member("runningJobs", s.RunningJobs);
  w.member("copying", s.Copying);
  w.member("successToday", s.SuccessToday);
  w.member("failedAttemptsToday", s.FailedAttemptsToday);
  w.member("openErrors", s.OpenErrors);
  w.endObject();
}

std::string encodeEvent(const Event& e) {
  JsonWriter w;
  w.out().reserve(256 + e.Source.size() + e.Destination.size() + e.Message.size());
  writeEvent(w, e);
  return w.take();
}

std::string encodeJobs(const std::vector<Job>& jobs) {
  JsonWriter w(true);
  w.beginArray();
  for (const Job& j : jobs) writeJob(w, j);
  w.endArray();
  return w.take();
}

std::string encodeState(const State& s) {
  JsonWriter w(true);
  size_t entries = 0;
  for (const auto& [id, files] : s.Done) entries += files.size();
  w.out().reserve(256 + entries * 200);
  writeState(w, s);
  return w.take();
}

std::string encodeAlerts(const AlertSettings& a) {
  JsonWriter w(true);
  writeAlerts(w, a);
  return w.take();
}

namespace {

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the
// user sees the rest.
std::string jsonErrorText(const std::exception& e) {
  std::string s = e.what();
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find("] ");
    if (end != std::string::npos) s = s.substr(end + 2);
  }
  return s;
}


Status typeError(const char* name, const json& v, const char* want) {
  return Status::Error(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into field \"" +
                       name + "\" of type " + want);
}

// The caller handles a missing member; null leaves the value as it was.
const json* find(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status getInteger(const json& obj, const char* name, int64_t min, int64_t max, int64_t* out,
                  const char* want) {
  const json* v = find(obj, name);
  if (v == nullptr) return Status();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    int64_t x = v->get<int64_t>();
    if (x >= min && x <= max) {
      *out = x;
      return Status();
    }
  } else if (v->is_number_unsigned()) {
    uint64_t x = v->get<uint64_t>();
    if (x <= static_cast<uint64_t>(max)) {
      *out = static_cast<int64_t>(x);
      return Status();
    }
  }
  return typeError(name, *v, want);
}

Status requireObject(const json& v, const char* what) {
  if (v.is_object()) return Status();
  return Status::Error(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into " + what);
}

}  // namespace

const char* jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Status getMember(const json& obj, const char* name, std::string* out) {
  const json* v = find(obj, name);
  if (v == nullptr) return Status();
  if (!v->is_string()) return typeError(name, *v, "string");
  *out = v->get_ref<const std::string&>();
  return Status();
}

Status getMember(const json& obj, const char* name, bool* out) {
  const json* v = find(obj, name);
  if (v == nullptr) return Status();
  if (!v->is_boolean()) return typeError(name, *v, "bool");
  *out = v->get<bool>();
  return Status();
}

Status getMember(const json& obj, const char* name, int32_t* out) {
  int64_t x = *out;
  Status s = getInteger(obj, name, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), &x, "int");
  if (s.ok()) *out = static_cast<int32_t>(x);
  return s;
}

Status getMember(const json& obj, const char* name, int64_t* out) {
  return getInteger(obj, name, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), out, "int64");
}

Status parseJsonDocument(std::string_view text, json* out) {
  try {
    *out = json::parse(text.begin(), text.end());
    return Status();
  } catch (const std::exception& e) {
    return Status::Error(jsonErrorText(e));
  }
}

Status parseFirstJsonValue(std::string_view text, json* out) {
  try {
    // operator>> reads one value and leaves whatever follows it unread.
    std::istringstream in{std::string(text)};
    in >> *out;
    return Status();
  } catch (const std::exception& e) {
    return Status::Error(jsonErrorText(e));
  }
}

#define BRANTEL_READ(name, field)          \
  do {                                     \
    Status s_ = getMember(v, name, field); \
    if (!s_.ok()) return s_;               \
  } while (0)

Status readJob(const json& v, Job* j) {
  Status s = requireObject(v, "Job");
  if (!s.ok()) return s;
  BRANTEL_READ("id", &j->ID);
  BRANTEL_READ("name", &j->Name);
  BRANTEL_READ("source", &j->Source);
  BRANTEL_READ("destination", &j->Destination);
  BRANTEL_READ("extensions", &j->Extensions);
  BRANTEL_READ("recursive", &j->Recursive);
  BRANTEL_READ("preserve", &j->Preserve);
  BRANTEL_READ("collision", &j->Collision);
  BRANTEL_READ("sha", &j->SHA);
  BRANTEL_READ("existing", &j->Existing);
  BRANTEL_READ("enabled", &j->Enabled);
  return Status();
}

Status readStamp(const json& v, Stamp* st) {
  Status s = requireObject(v, "Stamp");
  if (!s.ok()) return s;
  BRANTEL_READ("bytes", &st->Bytes);
  BRANTEL_READ("modified", &st->Modified);
  BRANTEL_READ("target", &st->Target);
  BRANTEL_READ("ignored", &st->Ignored);
  return Status();
}

Status readEventJson(const json& v, Event* e) {
  Status s = requireObject(v, "Event");
  if (!s.ok()) return s;
  BRANTEL_READ("jobId", &e->JobID);
  BRANTEL_READ("source", &e->Source);
  BRANTEL_READ("time", &e->Time);
  BRANTEL_READ("job", &e->Job);
  BRANTEL_READ("status", &e->Status);
  BRANTEL_READ("file", &e->File);
  BRANTEL_READ("destination", &e->Destination);
  BRANTEL_READ("bytes", &e->Bytes);
  BRANTEL_READ("attempt", &e->Attempt);
  BRANTEL_READ("duration", &e->Duration);
  BRANTEL_READ("code", &e->Code);
  BRANTEL_READ("message", &e->Message);
  return Status();
}

Status readAlerts(const json& v, AlertSettings* a) {
  Status s = requireObject(v, "AlertSettings");
  if (!s.ok()) return s;
  BRANTEL_READ("errors", &a->Errors);
  BRANTEL_READ("recovery", &a->Recovery);
  BRANTEL_READ("cooldownMinutes", &a->CooldownMinutes);
  return Status();
}

#undef BRANTEL_READ

Status readJobList(const json& v, std::vector<Job>* jobs) {
  jobs->clear();
  if (v.is_null()) return Status();
  if (!v.is_array()) {
    return Status::Error(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into []Job");
  }
  for (const json& item : v) {
    Job j;
    if (!item.is_null()) {
      Status s = readJob(item, &j);
      if (!s.ok()) return s;
    }
    jobs->push_back(std::move(j));
  }
  return Status();
}

Status readState(const json& v, State* st) {
  if (v.is_null()) return Status();
  Status s = requireObject(v, "State");
  if (!s.ok()) return s;
  if (const json* init = find(v, "initialized")) {
    s = requireObject(*init, "initialized");
    if (!s.ok()) return s;
    for (auto it = init->begin(); it != init->end(); ++it) {
      if (!it->is_boolean()) return typeError("initialized", *it, "bool");
      st->Initialized[it.key()] = it->get<bool>();
    }
  }
  if (const json* done = find(v, "done")) {
    s = requireObject(*done, "done");
    if (!s.ok()) return s;
    for (auto it = done->begin(); it != done->end(); ++it) {
      if (it->is_null()) continue;
      s = requireObject(*it, "done");
      if (!s.ok()) return s;
      auto& files = st->Done[it.key()];
      for (auto f = it->begin(); f != it->end(); ++f) {
        Stamp stamp = files.count(f.key()) ? files[f.key()] : Stamp{};
        if (!f->is_null()) {
          s = readStamp(*f, &stamp);
          if (!s.ok()) return s;
        }
        files[f.key()] = stamp;
      }
    }
  }
  return Status();
}

}  // namespace brantel
