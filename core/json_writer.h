#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brantel {

// Writes JSON text in the program's one format: members in the order they are
// written, the characters <, > and & as \u003c, \u003e and \u0026, and bytes
// that are not valid UTF-8 in their text form (platform/utf8.h), so that no
// text can make writing fail and none is lost.
// Indented output uses two spaces per level and no final line feed; empty
// objects and arrays are written as {} and [].
class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(std::string_view k);
  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(int64_t v);
  void value(int32_t v) { value(static_cast<int64_t>(v)); }
  void value(bool v);
  void null();

  template <typename T>
  void member(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void newline();

  bool indent_;
  std::string out_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
};

// Appends s as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace brantel
