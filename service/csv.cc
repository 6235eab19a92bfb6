/*
 * Turns field bytes into CSV text for the activity export. Each field first passes csvReadable,
 * which keeps valid UTF-8 as it is and swaps anything else for its text form. csvNeedsQuotes then
 * decides on quoting from the readable form, not the raw bytes. appendCsvText adds the apostrophe
 * guard in front of fields that look like formulas, and appendCsvRecord joins plain fields into
 * one line.
 */
#include "service/csv.h"

#include <cstdint>

#include "platform/utf8.h"

namespace brantel {

namespace {

// Unicode white space by code point, tested on the first decoded character only.
bool isSpace(char32_t r) {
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

std::string_view csvReadable(std::string_view raw, std::string& form) {
  // Bytes that are not valid UTF-8 (Linux file names) in their text form,
  // as the activity log keeps them, so that the file stays UTF-8.
  for (size_t i = 0; i < raw.size(); i++) {
    // A byte of 0x80 or above that does not begin a well-formed sequence makes the whole field
    // switch to its text form.
    if (static_cast<unsigned char>(raw[i]) >= 0x80 && utf8Length(raw, i) == 0) {
      appendTextForm(form, raw);
      return form;
    }
  }
  return raw;
}

bool csvNeedsQuotes(std::string_view field) {
  // An empty field is written as nothing, with no quotes.
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  char32_t first;
  // A first byte that is not well-formed decodes to U+FFFD, which is not a space, so it alone
  // never forces quotes.
  decodeUtf8(field, 0, &first);
  return isSpace(first);
}

void appendCsvField(std::string& out, std::string_view raw) {
  std::string form;
  std::string_view field = csvReadable(raw, form);
  if (!csvNeedsQuotes(field)) {
    out.append(field);
    return;
  }
  // For example a"b is written as "a""b".
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool csvLooksLikeFormula(std::string_view field) {
  // Only the first byte is tested, so a field such as " =1" is not counted as a formula.
  return !field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos;
}

void appendCsvText(std::string& out, std::string_view raw) {
  if (!csvLooksLikeFormula(raw)) return appendCsvField(out, raw);
  std::string form;
  std::string_view field = csvReadable(raw, form);
  // Formula fields are always quoted, so =1+1 becomes "'=1+1".
  out.append("\"'");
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
