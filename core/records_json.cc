/*
 * Encodes the shared records as JSON with writeRecord and JsonWriter, and decodes nlohmann json
 * values back into them with one getMember overload per field type. A missing or null member
 * leaves its field as it was, so a reader fills defaults or earlier values in place. A value of
 * the wrong type or out of range fails with a "json: cannot unmarshal … into field …" Status, and
 * parse failures keep only nlohmann's message text. readState merges into the State it is given
 * instead of replacing it.
 */
#include "core/records_json.h"

#include "platform/utf8.h"

#include <limits>
#include <sstream>

namespace brantel {

using nlohmann::json;

bool validLanguage(std::string_view x) { return x == "tr" || x == "en" || x == "de"; }

// Returns the same texts collisionNamed accepts, so every valid Collision reads back as itself;
// kInvalid gives the empty text.
std::string_view collisionName(Collision c) {
  switch (c) {
    case Collision::kRename:
      return "rename";
    case Collision::kOverwrite:
      return "overwrite";
    case Collision::kSkip:
      return "skip";
    case Collision::kInvalid:
      break;
  }
  return "";
}

// Matching is exact and case-sensitive: "Rename" or "" reads as kInvalid without an error, and
// validation refuses it later.
Collision collisionNamed(std::string_view text) {
  if (text == "rename") return Collision::kRename;
  if (text == "overwrite") return Collision::kOverwrite;
  if (text == "skip") return Collision::kSkip;
  return Collision::kInvalid;
}

// Both maps are std::map, so ids and paths are written in sorted order and an equal State always
// encodes to the same text.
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
      writeRecord(w, stamp);
    }
    w.endObject();
  }
  w.endObject();
  w.endObject();
}

std::string encodeEvent(const Event& e) {
  JsonWriter w;
  // The reserve is only a capacity guess for the longest free texts; longer events still encode in
  // full.
  w.out().reserve(256 + e.Source.size() + e.Destination.size() + e.Message.size());
  writeRecord(w, e);
  return w.take();
}

std::string encodeJobs(const std::vector<Job>& jobs) {
  JsonWriter w(true);
  w.beginArray();
  for (const Job& j : jobs) writeRecord(w, j);
  w.endArray();
  return w.take();
}

std::string encodeState(const State& s) {
  JsonWriter w(true);
  size_t entries = 0;
  for (const auto& [id, files] : s.Done) entries += files.size();
  // About 200 bytes per remembered file is a capacity estimate; the whole document is written
  // whatever its size.
  w.out().reserve(256 + entries * 200);
  writeState(w, s);
  return w.take();
}

std::string encodeAlerts(const AlertSettings& a) {
  JsonWriter w(true);
  writeRecord(w, a);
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

Status typeError(std::string_view name, const json& v, const char* want) {
  return Status::Error(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into field \"" +
                       std::string(name) + "\" of type " + want);
}

// The caller handles a missing member; null leaves the value as it was.
const json* find(const json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// nlohmann keeps non-negative integers as unsigned, so they are checked against max only; for
// instance 3000000000 for an int32 field fails as "number into field … of type int". Fractional
// numbers and non-numbers fall through to the same error.
Status getInteger(const json& obj, std::string_view name, int64_t min, int64_t max, int64_t* out,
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

}  // namespace

Status requireObject(const json& v, const char* what) {
  if (v.is_object()) return Status();
  return Status::Error(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into " + what);
}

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

Status getMember(const json& obj, std::string_view name, std::string* out) {
  const json* v = find(obj, name);
  if (v == nullptr) return Status();
  if (!v->is_string()) return typeError(name, *v, "string");
  *out = fromTextForm(v->get_ref<const std::string&>());
  return Status();
}

Status getMember(const json& obj, std::string_view name, bool* out) {
  const json* v = find(obj, name);
  if (v == nullptr) return Status();
  if (!v->is_boolean()) return typeError(name, *v, "bool");
  *out = v->get<bool>();
  return Status();
}

Status getMember(const json& obj, std::string_view name, int32_t* out) {
  // Starting from *out makes a missing or null member keep the field's current value.
  int64_t x = *out;
  Status s = getInteger(obj, name, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), &x, "int");
  if (s.ok()) *out = static_cast<int32_t>(x);
  return s;
}

Status getMember(const json& obj, std::string_view name, int64_t* out) {
  return getInteger(obj, name, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), out, "int64");
}

Status getMember(const json& obj, std::string_view name, Collision* out) {
  const json* v = find(obj, name);
  if (v == nullptr) return Status();
  if (!v->is_string()) return typeError(name, *v, "string");
  *out = collisionNamed(v->get_ref<const std::string&>());
  return Status();
}

Status parseJsonDocument(std::string_view text, json* out) {
  try {
    *out = json::parse(text.begin(), text.end());
    return Status();
  } catch (const std::exception& e) {
    return Status::Error(jsonErrorText(e));
  }
}

// Unlike parseJsonDocument, text after the first value is ignored rather than refused.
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

// A null document gives an empty list; a null entry becomes a default Job, with an empty ID and
// Collision kInvalid.
Status readJobList(const json& v, std::vector<Job>* jobs) {
  jobs->clear();
  if (v.is_null()) return Status();
  if (!v.is_array()) {
    return Status::Error(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into []Job");
  }
  for (const json& item : v) {
    Job j;
    if (!item.is_null()) {
      Status s = readRecord(item, &j);
      if (!s.ok()) return s;
    }
    jobs->push_back(std::move(j));
  }
  return Status();
}

// Entries already in st are kept; only members present in v are added or overwritten, and a null
// "done" entry is skipped.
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
        // Paths are kept in their text form in the file (not all are UTF-8).
        const std::string path = fromTextForm(f.key());
        // A stamp already held for this path, from st as passed in or from an earlier key with the
        // same converted path, is the base, so readRecord overwrites only the members present and
        // a null entry keeps it.
        Stamp stamp = files.count(path) ? files[path] : Stamp{};
        if (!f->is_null()) {
          s = readRecord(*f, &stamp);
          if (!s.ok()) return s;
        }
        files[path] = stamp;
      }
    }
  }
  return Status();
}

}  // namespace brantel
