#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/records.h"
#include "platform/status.h"

namespace brantel {

// Writers: members in the records' fixed order. Event leaves out "jobId",
// "source" and "code" when they are empty.
void writeJob(JsonWriter& w, const Job& j);
void writeStamp(JsonWriter& w, const Stamp& s);
void writeState(JsonWriter& w, const State& s);
void writeEvent(JsonWriter& w, const Event& e);
void writeIssue(JsonWriter& w, const Issue& i);
void writeAlerts(JsonWriter& w, const AlertSettings& a);
void writeStats(JsonWriter& w, const Stats& s);

// One compact activity line, without the line feed.
std::string encodeEvent(const Event& e);
// Indented file contents.
std::string encodeJobs(const std::vector<Job>& jobs);
std::string encodeState(const State& s);
std::string encodeAlerts(const AlertSettings& a);

// Parses text that must hold exactly one JSON value (files).
Status parseJsonDocument(std::string_view text, nlohmann::json* out);
// Parses the first JSON value of text and ignores what follows (request bodies).
Status parseFirstJsonValue(std::string_view text, nlohmann::json* out);

// Readers: members the record does not know are ignored, missing members keep
// the value the record already has, and a member of the wrong JSON type fails.
Status readJob(const nlohmann::json& v, Job* j);
Status readStamp(const nlohmann::json& v, Stamp* s);
Status readEventJson(const nlohmann::json& v, Event* e);
Status readAlerts(const nlohmann::json& v, AlertSettings* a);
Status readJobList(const nlohmann::json& v, std::vector<Job>* jobs);
Status readState(const nlohmann::json& v, State* s);

// The JSON type of v as error texts name it ("string", "bool", "number", ...).
const char* jsonTypeName(const nlohmann::json& v);

// Typed member access for readers of other objects: a missing member leaves
// *out alone; a member of another type fails.
Status getMember(const nlohmann::json& obj, const char* name, std::string* out);
Status getMember(const nlohmann::json& obj, const char* name, bool* out);
Status getMember(const nlohmann::json& obj, const char* name, int32_t* out);
Status getMember(const nlohmann::json& obj, const char* name, int64_t* out);

}  // namespace brantel
