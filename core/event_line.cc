#include "core/event_line.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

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

// The older line form names three members differently.
enum class OldMember { kNone, kFilename, kSize, kDurationMs };

OldMember oldMemberNamed(std::string_view k) {
  if (k == "filename") return OldMember::kFilename;
  if (k == "size") return OldMember::kSize;
  if (k == "durationMs") return OldMember::kDurationMs;
  return OldMember::kNone;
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

  // The older line form is read leniently: a value of the wrong type there
  // only means that the older form does not apply.
  std::string_view oldName;
  int64_t oldSize = 0;
  int64_t oldDuration = 0;

  for (auto item : obj) {
    simdjson::ondemand::field field;
    if ((err = std::move(item).get(field))) return jsonError(err);
    std::string_view key;
    bool inInput = false;
    if ((err = memberName(field, &key, &inInput))) return jsonError(err);
    const int index = memberIndex<Event>(key, inInput);
    const OldMember old = index == kNoMember ? oldMemberNamed(key) : OldMember::kNone;
    // Unknown members are skipped over by their brackets and quotes; their
    // content is not checked further, which keeps the replay fast.
    if (index == kNoMember && old == OldMember::kNone) continue;

    simdjson::ondemand::value v = field.value();
    json_type t;
    if ((err = v.type().get(t))) return jsonError(err);
    if (t == json_type::null) continue;

    if (index != kNoMember) {
      const char* wanted = readMemberAt(index, v, t, textForm, e);
      if (wanted != nullptr) return typeError(key, wanted);
      continue;
    }
    int64_t n = 0;
    bool isInt = t == json_type::number && v.get_int64().get(n) == simdjson::SUCCESS;
    switch (old) {
      case OldMember::kSize:
        if (isInt) oldSize = n;
        break;
      case OldMember::kDurationMs:
        if (isInt) oldDuration = n;
        break;
      case OldMember::kFilename:
        // The parser's string buffer keeps the text valid until the next line.
        if (t == json_type::string && v.get_string().get(oldName) != simdjson::SUCCESS) {
          oldName = {};
        }
        break;
      case OldMember::kNone:
        break;
    }
  }
  // A location inside the document means something follows the object.
  if (doc.current_location().error() == simdjson::SUCCESS) {
    return Status::Error("invalid activity line: text after the object");
  }

  if (!oldName.empty()) {
    e.File.assign(oldName.data(), oldName.size());
    e.Bytes = oldSize;
    e.Duration = oldDuration;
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
