#pragma once
// JSON forms of the records, driven by the tables of core/record_tables.h.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/record_tables.h"
#include "core/records.h"
#include "platform/status.h"

namespace brantel {

// ---- Writing ----

inline void writeValue(JsonWriter& w, const std::string& v) { w.value(v); }
inline void writeValue(JsonWriter& w, bool v) { w.value(v); }
inline void writeValue(JsonWriter& w, int32_t v) { w.value(v); }
inline void writeValue(JsonWriter& w, int64_t v) { w.value(v); }
inline void writeValue(JsonWriter& w, Collision v) { w.value(collisionName(v)); }

// Writes r as an object with its table's members in order; members marked
// omitEmpty are left out when empty.
template <typename R>
void writeRecord(JsonWriter& w, const R& r) {
  w.beginObject();
  forEachMember<R>([&](const auto& m) {
    const auto& v = r.*(m.field);
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      if (m.omitEmpty && v.empty()) return;
    }
    w.key(m.name);
    writeValue(w, v);
  });
  w.endObject();
}

void writeState(JsonWriter& w, const State& s);

// One compact activity line, without the line feed.
std::string encodeEvent(const Event& e);
// Indented file contents.
std::string encodeJobs(const std::vector<Job>& jobs);
std::string encodeState(const State& s);
std::string encodeAlerts(const AlertSettings& a);

// ---- Reading ----

// Parses text that must hold exactly one JSON value (files).
Status parseJsonDocument(std::string_view text, nlohmann::json* out);
// Parses the first JSON value of text and ignores what follows (request bodies).
Status parseFirstJsonValue(std::string_view text, nlohmann::json* out);

// The JSON type of v as error texts name it ("string", "bool", "number", ...).
const char* jsonTypeName(const nlohmann::json& v);
// Fails with "json: cannot unmarshal <type> into <what>" unless v is an object.
Status requireObject(const nlohmann::json& v, const char* what);

// Typed member access: a missing or null member leaves *out alone; a member
// of another type (or out of range) fails with the reader's error text.
Status getMember(const nlohmann::json& obj, std::string_view name, std::string* out);
Status getMember(const nlohmann::json& obj, std::string_view name, bool* out);
Status getMember(const nlohmann::json& obj, std::string_view name, int32_t* out);
Status getMember(const nlohmann::json& obj, std::string_view name, int64_t* out);
Status getMember(const nlohmann::json& obj, std::string_view name, Collision* out);

// Reads v into r: members the record does not know are ignored, missing
// members keep the value r already has, and a member of the wrong JSON type
// fails.
template <typename R>
Status readRecord(const nlohmann::json& v, R* r) {
  Status s = requireObject(v, RecordTable<R>::kName);
  if (!s.ok()) return s;
  allMembers<R>([&](const auto& m) {
    s = getMember(v, m.name, &(r->*(m.field)));
    return s.ok();
  });
  return s;
}

// The current name of R's member field (core/record_tables.h).
template <typename R, typename T>
std::string_view currentName(T R::*field) {
  std::string_view name;
  forEachMember<R>([&](const auto& m) {
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(m.field)>, T R::*>) {
      if (m.field == field) name = m.name;
    }
  });
  return name;
}

// Reads what object holds in R's older form (OlderForm<R>, core/record_tables.h)
// into *r, which holds what the current members gave, and sets *older when
// object is of that form. A strict form applies when object holds the marker
// and fails on a value of another type; a lenient one applies when the
// marker gave its field a value other than the default, and takes a value of
// another type as missing. Without a marker, each older name is taken when
// its current name is absent.
template <typename R>
Status readOlderMembers(const nlohmann::json& object, R* r, bool* older) {
  using Form = OlderForm<R>;
  if (!object.is_object()) return Status();
  if (Form::marker.empty()) {
    forEachOlderName<R>([&](const auto& m) {
      if (object.contains(currentName<R>(m.field)) || !object.contains(m.name)) return;
      *older = true;
      auto value = r->*(m.field);
      if (getMember(object, m.name, &value).ok()) r->*(m.field) = value;
    });
    return Status();
  }
  if (!object.contains(Form::marker)) return Status();
  R next = *r;
  bool marked = Form::strict;
  Status s;
  forEachOlderName<R>([&](const auto& m) {
    auto& field = next.*(m.field);
    using T = std::decay_t<decltype(field)>;
    field = T{};
    Status g = getMember(object, m.name, &field);
    if (!g.ok()) {
      if (s.ok() && Form::strict) s = g;
      field = T{};
    }
    if (m.name == Form::marker && field != T{}) marked = true;
  });
  if (!s.ok()) return s;
  if (!marked) return Status();
  *r = std::move(next);
  *older = true;
  return Status();
}

Status readJobList(const nlohmann::json& v, std::vector<Job>* jobs);
Status readState(const nlohmann::json& v, State* s);

}  // namespace brantel
