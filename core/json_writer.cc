/*
 * Builds JSON text in one string: appendJsonString quotes and escapes, and JsonWriter keeps a
 * stack of open containers (hasItems_) and a flag for a just-written key (afterKey_), which
 * beforeValue reads to place commas, line feeds and indentation.
 */
#include "core/json_writer.h"

#include <cstdio>

#include "platform/utf8.h"

namespace brantel {

void appendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of bytes that need no escaping in one go.
    size_t start = i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) break;
      i++;
    }
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Bytes that are not valid UTF-8 (and U+FFFD itself) in their text form.
      size_t n = utf8Length(s, i);
      // An n of 0 is treated as one byte, so the loop always moves forward.
      appendTextForm(out, s.substr(i, n == 0 ? 1 : n));
      i += n == 0 ? 1 : n;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    i++;
  }
  out.push_back('"');
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(hasItems_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
  // A value right after its key stays on the key's line and takes no comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_.push_back(',');
  hasItems_.back() = true;
  if (indent_) newline();
}

void JsonWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  hasItems_.push_back(false);
}

void JsonWriter::close(char c) {
  bool had = hasItems_.back();
  // Popping first makes newline indent to the parent's depth, so the bracket lines up with its
  // opening line; an empty container gets no line feed and is written as {} or [].
  hasItems_.pop_back();
  if (indent_ && had) newline();
  out_.push_back(c);
}

void JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void JsonWriter::value(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
}

void JsonWriter::value(int64_t v) {
  beforeValue();
  char buf[24];
  // 24 bytes hold the longest int64, -9223372036854775808 (20 characters), plus the terminating
  // NUL.
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out_.append(buf, static_cast<size_t>(n));
}

void JsonWriter::value(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  beforeValue();
  out_.append("null");
}

}  // namespace brantel
