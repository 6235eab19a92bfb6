#include "core/event_line.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "core/record_tables.h"
#include "core/records_json.h"
#include "platform/utf8.h"

namespace brantel {

namespace {

// The reused state of one thread's line parser. simdjson reads up to
// SIMDJSON_PADDING bytes past the end of its input, so every line is copied
// into a buffer with that much room behind it.
struct LineParser {
  simdjson::ondemand::parser parser;
  std::string padded;
  std::string repaired;
};

LineParser& lineParser() {
  thread_local LineParser p;
  return p;
}

Status jsonError(simdjson::error_code e) {
  return Status::Error(std::string("invalid activity line: ") + simdjson::error_message(e));
}

Status typeError(std::string_view name, const char* want) {
  return Status::Error("json: cannot unmarshal into field \"" + std::string(name) + "\" of type " +
                       want);
}

// The position of key among the older names of an Event's members
// (OlderForm<Event>), or kNoMember.
int olderIndex(std::string_view key) {
  int i = 0;
  int found = kNoMember;
  forEachOlderName<Event>([&](const auto& m) {
    if (m.name == key) found = i;
    i++;
  });
  return found;
}

// Reads v into the field of older that the older name at position index
// names, leniently: a value of another type leaves it at its default. The
// parser's string buffer keeps a text valid until the next line.
void readOlderAt(int index, simdjson::ondemand::value& v, simdjson::ondemand::json_type t,
                 Event& older) {
  using simdjson::ondemand::json_type;
  int i = 0;
  forEachOlderName<Event>([&](const auto& m) {
    if (i++ != index) return;
    auto& field = older.*(m.field);
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      std::string_view x;
      if (t == json_type::string && v.get_string().get(x) == simdjson::SUCCESS) {
        field.assign(x.data(), x.size());
      }
    } else {
      int64_t n = 0;
      if (t == json_type::number && v.get_int64().get(n) == simdjson::SUCCESS &&
          n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
        field = static_cast<T>(n);
      }
    }
  });
}

// The member's name as written: stage one of the parser has made sure that
// the closing quote exists, so names without escapes need no copy. (Plain
// error codes here and below: a Status per member would cost the replay of
// a long log more than the parsing itself.)
// *inInput tells that the name lies in the padded input itself.
simdjson::error_code memberName(simdjson::ondemand::field& field, std::string_view* key,
                                bool* inInput) {
  const char* raw = field.key().raw();
  const char* q = raw;
  bool escaped = false;
  while (*q != '"') {
    if (*q == '\\') {
      escaped = true;
      q++;
    }
    q++;
  }
  *key = std::string_view(raw, static_cast<size_t>(q - raw));
  *inInput = !escaped;
  if (escaped) return field.unescaped_key().get(*key);
  return simdjson::SUCCESS;
}

// Reads v into the field of e that M names; on a value of the wrong type
// returns the name of the type the field wants. With textForm, text values
// may hold bytes in their text form.
template <typename M>
[[gnu::always_inline]] inline const char* readMember(simdjson::ondemand::value& v,
                                                     simdjson::ondemand::json_type t, bool textForm,
                                                     Event& e) {
  using simdjson::ondemand::json_type;
  using T = typename M::Type;
  auto& field = e.*(M::field);
  if constexpr (std::is_same_v<T, std::string>) {
    std::string_view x;
    if (t != json_type::string || v.get_string().get(x) != simdjson::SUCCESS) return "string";
    if (textForm && hasTextForm(x)) {
      field = fromTextForm(x);
    } else {
      field.assign(x.data(), x.size());
    }
  } else {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t>);
    int64_t n = 0;
    const char* want = std::is_same_v<T, int64_t> ? "int64" : "int";
    if (t != json_type::number || v.get_int64().get(n) != simdjson::SUCCESS ||
        n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return want;
    }
    field = static_cast<T>(n);
  }
  return nullptr;
}

// Reads the member at position index of the Event table: a chain of
// comparisons that the compiler lays out in place, without calls.
template <size_t I = 0>
[[gnu::always_inline]] inline const char* readMemberAt(int index, simdjson::ondemand::value& v,
                                                       simdjson::ondemand::json_type t,
                                                       bool textForm, Event& e) {
  using Members = decltype(RecordTable<Event>::members);
  if constexpr (I == std::tuple_size_v<Members>) {
    return nullptr;
  } else {
    if (index == static_cast<int>(I)) {
      return readMember<std::tuple_element_t<I, Members>>(v, t, textForm, e);
    }
    return readMemberAt<I + 1>(index, v, t, textForm, e);
  }
}

Status parseLine(LineParser& p, std::string_view line, Event* out, bool* badUtf8) {
  Event& e = *out;
  // Cleared, not replaced: the strings keep their capacity from line to line.
  forEachMember<Event>([&](const auto& m) {
    auto& field = e.*(m.field);
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      field.clear();
    } else {
      field = 0;
    }
  });

  const size_t need = line.size() + simdjson::SIMDJSON_PADDING;
  if (p.padded.size() < need) p.padded.resize(std::max(need, p.padded.size() * 2));
  std::memcpy(p.padded.data(), line.data(), line.size());
  std::memset(p.padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);

  using simdjson::ondemand::json_type;
  simdjson::ondemand::document doc;
  auto err = p.parser.iterate(p.padded.data(), line.size(), p.padded.size()).get(doc);
  if (err) {
    *badUtf8 = err == simdjson::UTF8_ERROR;
    return jsonError(err);
  }
  simdjson::ondemand::object obj;
  if ((err = doc.get_object().get(obj))) return jsonError(err);

  // Looked for once per line rather than in every value.
  const bool textForm = hasTextForm(line);

  static_assert(!OlderForm<Event>::strict, "the line parser reads the older form leniently");
  // The older line form is read leniently: a value of the wrong type there
  // only means that the older form does not apply. Made at its first member.
  std::optional<Event> older;

  for (auto item : obj) {
    simdjson::ondemand::field field;
    if ((err = std::move(item).get(field))) return jsonError(err);
    std::string_view key;
    bool inInput = false;
    if ((err = memberName(field, &key, &inInput))) return jsonError(err);
    const int index = memberIndex<Event>(key, inInput);
    const int old = index == kNoMember ? olderIndex(key) : kNoMember;
    // Unknown members are skipped over by their brackets and quotes; their
    // content is not checked further, which keeps the replay fast.
    if (index == kNoMember && old == kNoMember) continue;

    simdjson::ondemand::value v = field.value();
    json_type t;
    if ((err = v.type().get(t))) return jsonError(err);
    if (t == json_type::null) continue;

    if (index != kNoMember) {
      const char* wanted = readMemberAt(index, v, t, textForm, e);
      if (wanted != nullptr) return typeError(key, wanted);
      continue;
    }
    if (!older) older.emplace();
    readOlderAt(old, v, t, *older);
  }
  // A location inside the document means something follows the object.
  if (doc.current_location().error() == simdjson::SUCCESS) {
    return Status::Error("invalid activity line: text after the object");
  }

  // A line of the older form, told by its marker, takes every older member
  // over what the current ones gave.
  if (older) {
    bool marked = false;
    forEachOlderName<Event>([&](const auto& m) {
      using T = std::decay_t<decltype((*older).*(m.field))>;
      if (m.name == OlderForm<Event>::marker) marked = (*older).*(m.field) != T{};
    });
    if (marked) {
      forEachOlderName<Event>(
          [&](const auto& m) { e.*(m.field) = std::move((*older).*(m.field)); });
    }
  }
  return Status();
}

}  // namespace

Status parseEvent(std::string_view line, Event* out) {
  LineParser& p = lineParser();
  // Also catches the exceptions that a throwing build of simdjson may raise.
  try {
    bool badUtf8 = false;
    Status s = parseLine(p, line, out, &badUtf8);
    if (badUtf8) {
      // Strings with broken UTF-8 are read with U+FFFD in place of the bad
      // bytes, as the writer would have written them.
      replaceInvalidUtf8(line, &p.repaired);
      std::string repaired = std::move(p.repaired);
      s = parseLine(p, repaired, out, &badUtf8);
      p.repaired = std::move(repaired);
    }
    return s;
  } catch (const std::exception& e) {
    return Status::Error(std::string("invalid activity line: ") + e.what());
  }
}

}  // namespace brantel
