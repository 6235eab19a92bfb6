#pragma once
// One declaration per record: its JSON members, in the order the files and
// the API write them, each tied to its field. The writers, the readers and
// the activity log's fast line parser are all driven by these tables, so a
// member cannot be added in one place and forgotten in another.

#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/records.h"

namespace brantel {

template <typename R, typename T>
struct Member {
  using Record = R;
  using Type = T;
  std::string_view name;
  T R::*field;
  bool omitEmpty = false;  // left out of the JSON when the text is empty
};

// Specialised for every record: kName (as error texts name it) and members.
template <typename R>
struct RecordTable;

template <>
struct RecordTable<Job> {
  static constexpr const char* kName = "Job";
  static constexpr auto members = std::tuple{
      Member<Job, std::string>{"id", &Job::ID},
      Member<Job, std::string>{"name", &Job::Name},
      Member<Job, std::string>{"source", &Job::Source},
      Member<Job, std::string>{"destination", &Job::Destination},
      Member<Job, std::string>{"extensions", &Job::Extensions},
      Member<Job, bool>{"recursive", &Job::Recursive},
      Member<Job, bool>{"preserve", &Job::Preserve},
      Member<Job, Collision>{"collision", &Job::Collision},
      Member<Job, bool>{"sha", &Job::SHA},
      Member<Job, bool>{"existing", &Job::Existing},
      Member<Job, bool>{"enabled", &Job::Enabled},
  };
};

template <>
struct RecordTable<Stamp> {
  static constexpr const char* kName = "Stamp";
  static constexpr auto members = std::tuple{
      Member<Stamp, int64_t>{"bytes", &Stamp::Bytes},
      Member<Stamp, int64_t>{"modified", &Stamp::Modified},
      Member<Stamp, std::string>{"target", &Stamp::Target},
      Member<Stamp, bool>{"ignored", &Stamp::Ignored},
  };
};

template <>
struct RecordTable<Event> {
  static constexpr const char* kName = "Event";
  static constexpr auto members = std::tuple{
      Member<Event, std::string>{"jobId", &Event::JobID, true},
      Member<Event, std::string>{"source", &Event::Source, true},
      Member<Event, std::string>{"time", &Event::Time},
      Member<Event, std::string>{"job", &Event::Job},
      Member<Event, std::string>{"status", &Event::Status},
      Member<Event, std::string>{"file", &Event::File},
      Member<Event, std::string>{"destination", &Event::Destination},
      Member<Event, int64_t>{"bytes", &Event::Bytes},
      Member<Event, int32_t>{"attempt", &Event::Attempt},
      Member<Event, int64_t>{"duration", &Event::Duration},
      Member<Event, std::string>{"code", &Event::Code, true},
      Member<Event, std::string>{"message", &Event::Message},
  };
};

template <>
struct RecordTable<Issue> {
  static constexpr const char* kName = "Issue";
  static constexpr auto members = std::tuple{
      Member<Issue, std::string>{"jobId", &Issue::JobID},
      Member<Issue, std::string>{"job", &Issue::Job},
      Member<Issue, std::string>{"file", &Issue::File},
      Member<Issue, std::string>{"source", &Issue::Source},
      Member<Issue, std::string>{"code", &Issue::Code},
      Member<Issue, std::string>{"message", &Issue::Message},
      Member<Issue, std::string>{"since", &Issue::Since},
      Member<Issue, std::string>{"last", &Issue::Last},
  };
};

template <>
struct RecordTable<AlertSettings> {
  static constexpr const char* kName = "AlertSettings";
  static constexpr auto members = std::tuple{
      Member<AlertSettings, bool>{"errors", &AlertSettings::Errors},
      Member<AlertSettings, bool>{"recovery", &AlertSettings::Recovery},
      Member<AlertSettings, int32_t>{"cooldownMinutes", &AlertSettings::CooldownMinutes},
  };
};

template <>
struct RecordTable<Stats> {
  static constexpr const char* kName = "Stats";
  static constexpr auto members = std::tuple{
      Member<Stats, int32_t>{"runningJobs", &Stats::RunningJobs},
      Member<Stats, int32_t>{"copying", &Stats::Copying},
      Member<Stats, int32_t>{"successToday", &Stats::SuccessToday},
      Member<Stats, int32_t>{"failedAttemptsToday", &Stats::FailedAttemptsToday},
      Member<Stats, int32_t>{"openErrors", &Stats::OpenErrors},
  };
};

// Calls f with every member of R's table, in order.
template <typename R, typename F>
constexpr void forEachMember(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, RecordTable<R>::members);
}

// Calls f with every member of R's table, in order, until f returns false;
// returns whether f never did.
template <typename R, typename F>
constexpr bool allMembers(F&& f) {
  return std::apply([&](const auto&... m) { return (f(m) && ...); }, RecordTable<R>::members);
}

inline constexpr int kNoMember = -1;

// The position of the member named key in R's table, or kNoMember.
template <typename R>
int memberIndex(std::string_view key) {
  int index = 0;
  int found = kNoMember;
  allMembers<R>([&](const auto& m) {
    // Lengths first: most names differ in length, which is one comparison.
    if (m.name.size() == key.size() && std::memcmp(m.name.data(), key.data(), key.size()) == 0) {
      found = index;
      return false;
    }
    index++;
    return true;
  });
  return found;
}

// Calls f with the member at position index of R's table.
template <typename R, typename F>
void visitMember(int index, F&& f) {
  int i = 0;
  allMembers<R>([&](const auto& m) {
    if (i++ != index) return true;
    f(m);
    return false;
  });
}

}  // namespace brantel
