// Writes arbitrary fields as one CSV record and reads them back with a plain
// CSV reader: the fields must come back unchanged.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf8.h"
#include "service/csv.h"

namespace {

// RFC 4180 reader for one record that ends with a line feed.
bool readRecord(const std::string& s, std::vector<std::string>* fields) {
  size_t i = 0;
  std::string cur;
  for (;;) {
    cur.clear();
    if (i < s.size() && s[i] == '"') {
      i++;
      for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            cur.push_back('"');
            i += 2;
            continue;
          }
          i++;
          break;
        }
        cur.push_back(s[i++]);
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n') {
        if (s[i] == '"' || s[i] == '\r') return false;  // must have been quoted
        cur.push_back(s[i++]);
      }
    }
    fields->push_back(cur);
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      i++;
      continue;
    }
    if (s[i] == '\n') return i + 1 == s.size();
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields are separated by 0xFF bytes in the input.
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = in.find('\xff', start);
    fields.push_back(in.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string_view> views(fields.begin(), fields.end());
  std::string out;
  brantel::appendCsvRecord(out, views);
  std::vector<std::string> back;
  if (!readRecord(out, &back)) abort();
  // Each field comes back as the export shows it (bytes that are not UTF-8 in
  // their text form), and that form still names the field's own bytes.
  if (back.size() != fields.size()) abort();
  for (size_t i = 0; i < fields.size(); i++) {
    std::string form;
    if (back[i] != brantel::csvReadable(fields[i], form)) abort();
    if (!form.empty() && brantel::fromTextForm(form) != fields[i]) abort();
  }
  // A field that begins with white space must be quoted, so that no
  // spreadsheet trims it.
  for (const std::string& f : fields) {
    if (!f.empty() && (f[0] == ' ' || f[0] == '\t') && !brantel::csvNeedsQuotes(f)) abort();
  }
  return 0;
}
