#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace brantel {

// One copy job, as stored in "jobs.json".
struct Job {
  std::string ID;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Extensions;  // ".pdf,.png"; empty means every file
  bool Recursive = false;
  bool Preserve = false;
  std::string Collision;  // "rename", "overwrite" or "skip"
  bool SHA = false;
  bool Existing = false;
  bool Enabled = false;

  bool operator==(const Job&) const = default;
};

// What is remembered of one source file of one Job.
struct Stamp {
  int64_t Bytes = 0;
  int64_t Modified = 0;  // nanoseconds since 1970 UTC
  std::string Target;
  bool Ignored = false;

  bool operator==(const Stamp&) const = default;
};

// The copy state, "state.json". Maps are ordered, so they are written sorted.
struct State {
  std::map<std::string, bool> Initialized;
  std::map<std::string, std::map<std::string, Stamp>> Done;
};

struct Event {
  std::string JobID;
  std::string Source;
  std::string Time;
  std::string Job;
  std::string Status;
  std::string File;
  std::string Destination;
  int64_t Bytes = 0;
  int32_t Attempt = 0;
  int64_t Duration = 0;
  std::string Code;
  std::string Message;

  bool operator==(const Event&) const = default;
};

struct Issue {
  std::string JobID;
  std::string Job;
  std::string File;
  std::string Source;
  std::string Code;
  std::string Message;
  std::string Since;
  std::string Last;

  bool operator==(const Issue&) const = default;
};

struct AlertSettings {
  bool Errors = true;
  bool Recovery = true;
  int32_t CooldownMinutes = 5;

  bool operator==(const AlertSettings&) const = default;
};

struct Stats {
  int32_t RunningJobs = 0;
  int32_t Copying = 0;
  int32_t SuccessToday = 0;
  int32_t FailedAttemptsToday = 0;
  int32_t OpenErrors = 0;

  bool operator==(const Stats&) const = default;
};

// A message from the Manager to the tray side; never stored.
struct Signal {
  std::string Kind;  // "error", "recovery", "status", "test" or empty
  std::string Job;
  int32_t Open = 0;
  bool Notify = false;
};

// Status words.
inline constexpr const char* kSuccess = "BAŞARILI";
inline constexpr const char* kFailure = "HATA";
inline constexpr const char* kSkipped = "ATLANDI";
inline constexpr const char* kRecovered = "KURTARILDI";
inline constexpr const char* kDismissed = "KAPATILDI";
inline constexpr const char* kJobChange = "JOB";
inline constexpr const char* kWarning = "UYARI";

bool validLanguage(const std::string& x);

}  // namespace brantel
