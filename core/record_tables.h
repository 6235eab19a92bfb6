#pragma once
// One declaration per record: its JSON members, in the order the files and
// the API write them, each tied to its field. The writers, the readers and
// the activity log's fast line parser are all driven by these tables, so a
// member cannot be added in one place and forgotten in another.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/records.h"

namespace brantel {

// One member of a record: its JSON name and its field. The field is a
// template argument, so that code driven by the table reaches it as directly
// as hand-written code would.
template <auto Field>
struct Member;

template <typename R, typename T, T R::*Field>
struct Member<Field> {
  using Record = R;
  using Type = T;
  static constexpr T R::*field = Field;
  std::string_view name;
  bool omitEmpty = false;  // left out of the JSON when the text is empty
};

// Specialised for every record: kName (as error texts name it) and members.
template <typename R>
struct RecordTable;

template <>
struct RecordTable<Job> {
  static constexpr const char* kName = "Job";
  static constexpr auto members = std::tuple{
      Member<&Job::ID>{"id"},
      Member<&Job::Name>{"name"},
      Member<&Job::Source>{"source"},
      Member<&Job::Destination>{"destination"},
      Member<&Job::Extensions>{"extensions"},
      Member<&Job::Recursive>{"recursive"},
      Member<&Job::Preserve>{"preserve"},
      Member<&Job::Collision>{"collision"},
      Member<&Job::SHA>{"sha"},
      Member<&Job::Existing>{"existing"},
      Member<&Job::Enabled>{"enabled"},
  };
};

template <>
struct RecordTable<Stamp> {
  static constexpr const char* kName = "Stamp";
  static constexpr auto members = std::tuple{
      Member<&Stamp::Bytes>{"bytes"},
      Member<&Stamp::Modified>{"modified"},
      Member<&Stamp::Target>{"target"},
      Member<&Stamp::Ignored>{"ignored"},
  };
};

template <>
struct RecordTable<Event> {
  static constexpr const char* kName = "Event";
  static constexpr auto members = std::tuple{
      Member<&Event::JobID>{"jobId", true},
      Member<&Event::Source>{"source", true},
      Member<&Event::Time>{"time"},
      Member<&Event::Job>{"job"},
      Member<&Event::Status>{"status"},
      Member<&Event::File>{"file"},
      Member<&Event::Destination>{"destination"},
      Member<&Event::Bytes>{"bytes"},
      Member<&Event::Attempt>{"attempt"},
      Member<&Event::Duration>{"duration"},
      Member<&Event::Code>{"code", true},
      Member<&Event::Message>{"message"},
  };
};

template <>
struct RecordTable<Issue> {
  static constexpr const char* kName = "Issue";
  static constexpr auto members = std::tuple{
      Member<&Issue::JobID>{"jobId"}, Member<&Issue::Job>{"job"},
      Member<&Issue::File>{"file"},   Member<&Issue::Source>{"source"},
      Member<&Issue::Code>{"code"},   Member<&Issue::Message>{"message"},
      Member<&Issue::Since>{"since"}, Member<&Issue::Last>{"last"},
  };
};

template <>
struct RecordTable<AlertSettings> {
  static constexpr const char* kName = "AlertSettings";
  static constexpr auto members = std::tuple{
      Member<&AlertSettings::Errors>{"errors"},
      Member<&AlertSettings::Recovery>{"recovery"},
      Member<&AlertSettings::CooldownMinutes>{"cooldownMinutes"},
  };
};

template <>
struct RecordTable<Stats> {
  static constexpr const char* kName = "Stats";
  static constexpr auto members = std::tuple{
      Member<&Stats::RunningJobs>{"runningJobs"},
      Member<&Stats::Copying>{"copying"},
      Member<&Stats::SuccessToday>{"successToday"},
      Member<&Stats::FailedAttemptsToday>{"failedAttemptsToday"},
      Member<&Stats::OpenErrors>{"openErrors"},
  };
};

// ---- Older forms ----
// Older files and lines name some members differently. Each record that has
// an older form declares it here, beside its table, and every reader takes it
// from here: readOlderMembers (core/records_json.h) for "jobs.json" and
// "state.json", the line parser (core/event_line.cc) for "activity.jsonl".
// What was read in an older form is written back in the current one.

// The older name of the member Field.
template <auto Field>
struct OlderName;

template <typename R, typename T, T R::*Field>
struct OlderName<Field> {
  using Record = R;
  using Type = T;
  static constexpr T R::*field = Field;
  std::string_view name;
};

// Specialised for every record with an older form:
//   marker   the older member that marks a record of the older form; when it
//            is there and is not an empty text, every field below is taken
//            from its older name (its default when that is missing), over
//            whatever the current members gave. Empty: each older name
//            stands alone and is taken only when the current name is absent.
//   strict   whether a value of another type in the older form fails the
//            reading; else it leaves the field as it would be without it.
//   members  the older names.
template <typename R>
struct OlderForm;

// "jobs.json" entries of the first version.
template <>
struct OlderForm<Job> {
  static constexpr std::string_view marker = "";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{
      OlderName<&Job::Recursive>{"subfolders"},
      OlderName<&Job::SHA>{"verifySha"},
  };
};

// "state.json" entries of the first version; "mtime" is taken over as it
// is, without any change of unit.
template <>
struct OlderForm<Stamp> {
  static constexpr std::string_view marker = "mtime";
  static constexpr bool strict = true;
  static constexpr auto members = std::tuple{
      OlderName<&Stamp::Bytes>{"size"},
      OlderName<&Stamp::Modified>{"mtime"},
      OlderName<&Stamp::Target>{"destination"},
      OlderName<&Stamp::Ignored>{"ignored"},
  };
};

// Activity lines of the first version.
template <>
struct OlderForm<Event> {
  static constexpr std::string_view marker = "filename";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{
      OlderName<&Event::File>{"filename"},
      OlderName<&Event::Bytes>{"size"},
      OlderName<&Event::Duration>{"durationMs"},
  };
};

// Calls f with every older name of R, in order.
template <typename R, typename F>
constexpr void forEachOlderName(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, OlderForm<R>::members);
}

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

namespace detail {

// A hash of member names that tells every name of each table apart (checked
// when the lookup table is built), so that finding a member by its name
// costs one table read and one comparison: the activity log's replay does
// it for every member of millions of lines.
inline constexpr size_t kNameSlots = 32;
constexpr size_t nameSlot(std::string_view s) {
  if (s.empty()) return 0;
  return (s.size() + static_cast<unsigned char>(s.front()) * 7 +
          static_cast<unsigned char>(s.back()) * 6) %
         kNameSlots;
}

template <typename R>
struct NameLookup {
  static constexpr size_t kCount = std::tuple_size_v<decltype(RecordTable<R>::members)>;
  static constexpr std::array<std::string_view, kCount> names =
      std::apply([](const auto&... m) { return std::array<std::string_view, kCount>{m.name...}; },
                 RecordTable<R>::members);
  // Each name of up to 16 bytes as two little-endian words, zero-padded,
  // with the masks that keep a name's own bytes: compared with two loads.
  struct Words {
    uint64_t word[2] = {0, 0};
    uint64_t mask[2] = {0, 0};
  };
  static constexpr std::array<Words, kCount> words = [] {
    std::array<Words, kCount> w{};
    for (size_t i = 0; i < kCount; i++) {
      for (size_t b = 0; b < names[i].size() && b < 16; b++) {
        const unsigned shift = 8 * (b % 8);
        w[i].word[b / 8] |= static_cast<uint64_t>(static_cast<unsigned char>(names[i][b])) << shift;
        w[i].mask[b / 8] |= uint64_t{0xFF} << shift;
      }
    }
    return w;
  }();
  static constexpr std::array<int8_t, kNameSlots> slots = [] {
    std::array<int8_t, kNameSlots> t{};
    for (auto& x : t) x = kNoMember;
    for (size_t i = 0; i < kCount; i++) {
      size_t h = nameSlot(names[i]);
      // Two names in one slot: choose another hash in nameSlot.
      if (t[h] != kNoMember) throw "member names collide in nameSlot";
      t[h] = static_cast<int8_t>(i);
    }
    return t;
  }();
};

}  // namespace detail

// The position of the member named key in R's table, or kNoMember. With
// padded, 16 bytes may be read from key.data() whatever its length (as in a
// parser's padded input), which makes the comparison two loads.
template <typename R>
[[gnu::always_inline]] inline int memberIndex(std::string_view key, bool padded = false) {
  using L = detail::NameLookup<R>;
  const int i = L::slots[detail::nameSlot(key)];
  if (i == kNoMember) return kNoMember;
  const auto at = static_cast<size_t>(i);
  const std::string_view name = L::names[at];
  if (name.size() != key.size()) return kNoMember;
  if (padded && key.size() <= 16) {
    uint64_t w[2];
    std::memcpy(w, key.data(), 16);
    const auto& n = L::words[at];
    return ((w[0] & n.mask[0]) == n.word[0] && (w[1] & n.mask[1]) == n.word[1]) ? i : kNoMember;
  }
  return std::memcmp(name.data(), key.data(), key.size()) == 0 ? i : kNoMember;
}

// Calls f with the member at position index of R's table.
template <typename R, typename F>
void visitMember(int index, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((static_cast<int>(I) == index ? (f(std::get<I>(RecordTable<R>::members)), true)
                                         : false) ||
           ...);
  }
  (std::make_index_sequence<detail::NameLookup<R>::kCount>{});
}

}  // namespace brantel
