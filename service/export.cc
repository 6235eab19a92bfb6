/*
 * Streams the activity history as a localised CSV file. Column titles, status words and standard
 * messages are looked up by language. Each event becomes one record in a buffer, which is handed
 * to the caller's write callback once it holds at least kExportBuffer bytes. When write returns
 * false, the receiver has gone and the walk over the history stops.
 */
#include "service/export.h"

#include <array>
#include <string>

#include "core/vocabulary.h"
#include "service/csv.h"

namespace brantel {

namespace {

// Rows are in column order, each with Turkish, English and German text, the order of the language
// codes in the header.
const std::array<Texts, 9> kTitles = {{
    {"Zaman", "Timestamp", "Zeitstempel"},
    {"Job", "Job", "Job"},
    {"Durum", "Status", "Status"},
    {"Dosya", "Filename", "Dateiname"},
    {"Hedef", "Destination", "Ziel"},
    {"Bayt", "Bytes", "Bytes"},
    {"Deneme", "Attempt", "Versuch"},
    {"Süre (ms)", "Duration (ms)", "Dauer (ms)"},
    {"Mesaj", "Message", "Meldung"},
}};

}  // namespace

std::string_view csvTitle(const std::string& lang, int col) {
  // at() throws std::out_of_range for a column outside 0-8.
  return kTitles.at(static_cast<size_t>(col)).in(lang);
}

std::string_view csvStatus(const std::string& lang, std::string_view status) {
  const StatusInfo* info = findStatus(status);
  return info != nullptr ? info->exported.in(lang) : status;
}

std::string_view csvCodeText(const std::string& lang, std::string_view code) {
  const CodeInfo* info = findCode(code);
  return info != nullptr ? info->exported.in(lang) : std::string_view();
}

std::string csvMessage(const std::string& lang, const Event& e) {
  std::string_view standard = csvCodeText(lang, e.Code);
  if (standard.empty()) return e.Message;
  std::string out(standard);
  // For example, a standard text S with the message "disk full" gives "S: disk full".
  if (!e.Message.empty()) out.append(": ").append(e.Message);
  return out;
}

void exportActivity(const EventReader& history, const std::string& lang,
                    const std::function<bool(std::string_view)>& write) {
  std::string buf;
  // One record may take the buffer past kExportBuffer before it is flushed, so twice that size is
  // reserved up front.
  buf.reserve(2 * kExportBuffer);
  bool open = true;  // false once the receiver went away
  auto flushIfFull = [&] {
    if (buf.size() >= kExportBuffer) {
      // A false from write ends the export after this piece; the buffer is still cleared.
      open = write(buf);
      buf.clear();
    }
  };

  // The byte-order mark lets spreadsheets read the file as UTF-8.
  buf.append("\xEF\xBB\xBF");
  std::array<std::string_view, 9> fields;
  for (int i = 0; i < 9; i++) fields[static_cast<size_t>(i)] = csvTitle(lang, i);
  appendCsvRecord(buf, fields);

  std::string bytes, attempt, duration, message;
  // A missing file or an overlong line only ends the history early.
  history
      .forEachEvent([&](const Event& e) {
        bytes = std::to_string(e.Bytes);
        attempt = std::to_string(e.Attempt);
        duration = std::to_string(e.Duration);
        message = csvMessage(lang, e);
        fields = {e.Time,  e.Job,         csvStatus(lang, e.Status),
                  e.File,  e.Destination, bytes,
                  attempt, duration,      message};
        // Names and messages come from file systems and other people: none
        // of them may reach a spreadsheet as a formula. The counts are
        // numbers of the program's own.
        for (size_t i = 0; i < fields.size(); i++) {
          if (i > 0) buf.push_back(',');
          // Columns 5-7 hold the counts. These go through appendCsvField, so a negative number
          // such as -5 stays a number instead of getting an apostrophe.
          if (i >= 5 && i <= 7) {
            appendCsvField(buf, fields[i]);
          } else {
            appendCsvText(buf, fields[i]);
          }
        }
        buf.push_back('\n');
        flushIfFull();
        // Returning false stops the walk over the history once the receiver is gone.
        return open;
      })
      .ignore();
  // The last, possibly shorter, piece is sent only while the receiver is still there.
  if (open && !buf.empty()) write(buf);
}

}  // namespace brantel
