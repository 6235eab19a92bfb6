#include "service/csv.h"

#include <cstdint>

namespace brantel {

namespace {

// The code point that begins s, or 0xFFFD when s does not begin with a
// well-formed UTF-8 sequence.
uint32_t firstCodePoint(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return r;
  }
  return 0xFFFD;  // four-byte sequences hold no white space either
}

bool isSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool csvNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return isSpace(firstCodePoint(field));
}

void appendCsvField(std::string& out, std::string_view field) {
  if (!csvNeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void appendCsvRecord(std::string& out, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out.push_back(',');
    appendCsvField(out, fields[i]);
  }
  out.push_back('\n');
}

}  // namespace brantel
