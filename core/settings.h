#pragma once

#include <string>

#include "core/records.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// The user's settings: the interface language ("language.json") and the
// notification settings ("alerts.json"). A change is written to its file
// first and takes effect only when the write succeeded.
//
// Thread rules: readers take mu_ for a copy and never wait for the disk;
// changes run one at a time under writeMu_, which is held across the write,
// and take mu_ only to publish the new value.
class Settings {
 public:
  Settings(Env* env, std::string dir) : env_(env), dir_(std::move(dir)) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Reads both files (a missing file keeps the defaults "tr" and errors and
  // recoveries on with a cooldown of 5 minutes). A language other than the
  // three reads as "tr", a cooldown outside 1-120 as 5. Start-up only.
  Status load() EXCLUDES(mu_);

  std::string Language() const EXCLUDES(mu_);
  // Fails with "unsupported language / desteklenmeyen dil" for anything but
  // "tr", "en" and "de".
  Status SaveLanguage(const std::string& x) EXCLUDES(writeMu_, mu_);

  brantel::AlertSettings AlertSettings() const EXCLUDES(mu_);
  // Fails with "alert interval must be 1–120 minutes" outside that range.
  Status SaveAlerts(const brantel::AlertSettings& x) EXCLUDES(writeMu_, mu_);

 private:
  Env* const env_;
  const std::string dir_;

  Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::string language_ GUARDED_BY(mu_) = "tr";
  brantel::AlertSettings alerts_ GUARDED_BY(mu_);
};

}  // namespace brantel
