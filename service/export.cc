#include "service/export.h"

#include <array>
#include <string>

#include "core/manager.h"
#include "service/csv.h"

namespace brantel {

namespace {

// Columns of the tables below.
int column(const std::string& lang) {
  if (lang == "tr") return 0;
  if (lang == "de") return 2;
  return 1;
}

using Row = std::array<std::string_view, 3>;  // "tr", "en", "de"

const std::array<Row, 9> kTitles = {{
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

struct Entry {
  std::string_view key;
  Row text;
};

const Entry kStatuses[] = {
    {"BAŞARILI", {"Başarılı", "Successful", "Erfolgreich"}},
    {"HATA", {"Hata", "Error", "Fehler"}},
    {"ATLANDI", {"Atlandı", "Skipped", "Übersprungen"}},
    {"KURTARILDI", {"Düzeldi", "Recovered", "Behoben"}},
    {"KAPATILDI", {"Kapatıldı", "Dismissed", "Geschlossen"}},
    {"JOB", {"Job", "Job", "Job"}},
    {"UYARI", {"Uyarı", "Warning", "Warnung"}},
};

const Entry kCodes[] = {
    {"copied", {"Aktarım tamamlandı", "Transfer complete", "Übertragung abgeschlossen"}},
    {"fileSkipped",
     {"Hedef dosya zaten mevcut", "Destination file already exists",
      "Zieldatei ist bereits vorhanden"}},
    {"sourceRecovered",
     {"Kaynak bağlantısı yeniden kuruldu", "Source connection restored",
      "Quellverbindung wiederhergestellt"}},
    {"sourceUnreadable", {"Kaynak okunamadı", "Source unavailable", "Quelle nicht erreichbar"}},
    {"stateWrite",
     {"Durum kaydedilemedi", "Could not save transfer state",
      "Status konnte nicht gespeichert werden"}},
    {"transferFailed", {"Aktarım başarısız", "Transfer failed", "Übertragung fehlgeschlagen"}},
    {"jobSaved", {"Job kaydedildi", "Job saved", "Job gespeichert"}},
    {"jobDeleted", {"Job silindi", "Job deleted", "Job gelöscht"}},
    {"dismissed",
     {"Kullanıcı tarafından kapatıldı", "Dismissed by user", "Vom Benutzer geschlossen"}},
};

template <size_t N>
const Row* find(const Entry (&table)[N], std::string_view key) {
  for (const Entry& e : table) {
    if (e.key == key) return &e.text;
  }
  return nullptr;
}

}  // namespace

std::string_view csvTitle(const std::string& lang, int col) {
  return kTitles.at(static_cast<size_t>(col))[column(lang)];
}

std::string_view csvStatus(const std::string& lang, std::string_view status) {
  const Row* row = find(kStatuses, status);
  return row ? (*row)[column(lang)] : status;
}

std::string_view csvCodeText(const std::string& lang, std::string_view code) {
  const Row* row = find(kCodes, code);
  return row ? (*row)[column(lang)] : std::string_view();
}

std::string csvMessage(const std::string& lang, const Event& e) {
  std::string_view standard = csvCodeText(lang, e.Code);
  if (standard.empty()) return e.Message;
  std::string out(standard);
  if (!e.Message.empty()) out.append(": ").append(e.Message);
  return out;
}

void exportActivity(Env* env, const std::string& path, const std::string& lang,
                    const std::function<bool(std::string_view)>& write) {
  std::string buf;
  buf.reserve(2 * kExportBuffer);
  bool open = true;  // false once the receiver went away
  auto flushIfFull = [&] {
    if (buf.size() >= kExportBuffer) {
      open = write(buf);
      buf.clear();
    }
  };

  buf.append("\xEF\xBB\xBF");
  std::array<std::string_view, 9> fields;
  for (int i = 0; i < 9; i++) fields[static_cast<size_t>(i)] = csvTitle(lang, i);
  appendCsvRecord(buf, fields);

  Event e;
  std::string bytes, attempt, duration, message;
  // A missing file or an overlong line only ends the history early.
  forEachLine(env, path, kExportMaxLine, [&](std::string_view line) {
    e = Event();
    if (!parseEvent(line, &e).ok()) return true;
    bytes = std::to_string(e.Bytes);
    attempt = std::to_string(e.Attempt);
    duration = std::to_string(e.Duration);
    message = csvMessage(lang, e);
    fields = {e.Time,   e.Job,  csvStatus(lang, e.Status), e.File, e.Destination, bytes, attempt,
              duration, message};
    appendCsvRecord(buf, fields);
    flushIfFull();
    return open;
  }).ignore();
  if (open && !buf.empty()) write(buf);
}

}  // namespace brantel
