#pragma once
// The records the whole program shares. Their JSON members, in the order the
// files use, are declared once in core/record_tables.h.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/file_id.h"

namespace brantel {

// What a Job does when its destination file already exists. Stored as the
// texts "rename", "overwrite" and "skip"; any other stored text reads as
// kInvalid, which validation refuses.
enum class Collision { kInvalid, kRename, kOverwrite, kSkip };

std::string_view collisionName(Collision c);  // "" for kInvalid
Collision collisionNamed(std::string_view text);

// One copy job, as stored in "jobs.json".
struct Job {
  std::string ID;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Extensions;  // ".pdf,.png"; empty means every file
  bool Recursive = false;
  bool Preserve = false;
  brantel::Collision Collision = brantel::Collision::kInvalid;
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
  FileId Id;  // which file the scan saw; not stored, zero where unknown

  // The stored members.
  bool operator==(const Stamp& o) const {
    return Bytes == o.Bytes && Modified == o.Modified && Target == o.Target && Ignored == o.Ignored;
  }
};

// The copy state, "state.json". Maps are ordered, so they are written sorted.
struct State {
  std::map<std::string, bool> Initialized;
  std::map<std::string, std::map<std::string, Stamp>> Done;
};

// One line of the activity log. Status and Code hold the words of
// core/vocabulary.h; they stay texts, so that lines written by other versions
// read back unchanged.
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

// What a Signal asks of the tray.
enum class SignalKind {
  kNone,      // nothing particular: refresh only
  kError,     // an Issue opened
  kRecovery,  // the last Issue of a Job closed
  kStatus,    // the number of running copies changed
  kTest,      // a test notification
};

// A message from the Manager to the tray side; never stored.
struct Signal {
  SignalKind Kind = SignalKind::kNone;
  std::string Job;
  int32_t Open = 0;
  bool Notify = false;

  bool operator==(const Signal&) const = default;
};

// The interface languages: "tr", "en" and "de".
bool validLanguage(std::string_view x);

}  // namespace brantel
