/*
 * Loads the interface language and the alert settings from their files in the data folder, and
 * writes changes back. load treats a missing file, or one holding only JSON null, as absent and
 * keeps the defaults; a file that is not an object, or holds a member of the wrong type, fails the
 * whole load. Out-of-range values are replaced by defaults, and both results are published
 * together under mu_. The save methods check their input, build the file text, and change the
 * in-memory value only after saveJSON succeeds.
 */
#include "core/settings.h"

#include "core/data_folder.h"
#include "core/records_json.h"

namespace brantel {

using nlohmann::json;

namespace {

constexpr int32_t kDefaultCooldown = 5;

// Inclusive range: 1 and 120 pass, 0 and 121 do not. load resets a failing value to 5 without
// error, while SaveAlerts rejects it.
bool validCooldown(int32_t minutes) { return minutes >= 1 && minutes <= 120; }

// Reads and parses an optional JSON file: *found is false when it is missing.
Status readOptionalJson(Env* env, const std::string& path, json* v, bool* found) {
  std::string text;
  Status s = env->readFile(path, &text);
  *found = s.ok();
  // A missing file is success with *found false and *v left unchanged.
  if (s.isNotFound()) return Status();
  if (!s.ok()) return s;
  return parseJsonDocument(text, v);
}

}  // namespace

Status Settings::load() {
  json v;
  bool found = false;
  Status s = readOptionalJson(env_, dataFilePath(dir_, DataFile::kLanguage), &v, &found);
  if (!s.ok()) return s;
  std::string language;
  if (found && !v.is_null()) {
    s = requireObject(v, "language");
    if (s.ok()) s = getMember(v, "language", &language);
    if (!s.ok()) return s;
  }

  brantel::AlertSettings alerts;
  // v is reused, and the call sets found again for the second file.
  s = readOptionalJson(env_, dataFilePath(dir_, DataFile::kAlerts), &v, &found);
  if (!s.ok()) return s;
  if (found && !v.is_null()) {
    s = readRecord(v, &alerts);
    if (!s.ok()) return s;
  }
  // A stored cooldown of 0 becomes 5 here instead of failing the load.
  if (!validCooldown(alerts.CooldownMinutes)) alerts.CooldownMinutes = kDefaultCooldown;

  MutexLock lock(&mu_);
  if (validLanguage(language)) language_ = language;
  alerts_ = alerts;
  return Status();
}

std::string Settings::Language() const {
  MutexLock lock(&mu_);
  return language_;
}

Status Settings::SaveLanguage(const std::string& x) {
  if (!validLanguage(x)) return Status::Error("unsupported language / desteklenmeyen dil");
  JsonWriter w(true);
  w.beginObject();
  w.member("language", x);
  w.endObject();
  MutexLock write(&writeMu_);
  Status s = saveJSON(env_, dataFilePath(dir_, DataFile::kLanguage), w.take());
  // On a failed write the old language stays in effect.
  if (!s.ok()) return s;
  MutexLock lock(&mu_);
  language_ = x;
  return Status();
}

brantel::AlertSettings Settings::AlertSettings() const {
  MutexLock lock(&mu_);
  return alerts_;
}

Status Settings::SaveAlerts(const brantel::AlertSettings& x) {
  if (!validCooldown(x.CooldownMinutes)) {
    return Status::Error("alert interval must be 1\u2013120 minutes");
  }
  MutexLock write(&writeMu_);
  Status s = saveJSON(env_, dataFilePath(dir_, DataFile::kAlerts), encodeAlerts(x));
  if (!s.ok()) return s;
  MutexLock lock(&mu_);
  alerts_ = x;
  return Status();
}

}  // namespace brantel
