/*
 * Holds the fixed vocabulary of activity statuses and event codes, each with display texts in
 * Turkish, English and German. Each status entry pairs a status with its word and two sets of
 * texts. Each code entry pairs an EventCode with its name, its status, a page key and two sets of
 * texts. The lookup functions scan these tables linearly by word or by name, and codeName indexes
 * the code table directly by the enum value.
 */
#include "core/vocabulary.h"

#include <array>

namespace brantel {
namespace {

// Entries pair a status with its word and two Texts; the job-change entry has no word and no
// second Texts.
constexpr std::array<StatusInfo, 7> kStatuses = {{
    {kSuccess,
     "statusSuccess",
     {"Başarılı", "Successful", "Erfolgreich"},
     {"Başarılı", "Successful", "Erfolgreich"}},
    {kFailure, "statusError", {"Hata", "Error", "Fehler"}, {"Hata", "Error", "Fehler"}},
    {kSkipped,
     "statusSkipped",
     {"Atlandı", "Skipped", "Übersprungen"},
     {"Atlandı", "Skipped", "Übersprungen"}},
    {kRecovered,
     "statusRecovered",
     {"Düzeldi", "Recovered", "Behoben"},
     {"Düzeldi", "Recovered", "Behoben"}},
    {kDismissed,
     "statusDismissed",
     {"Kapatıldı", "Dismissed", "Geschlossen"},
     {"Kapatıldı", "Dismissed", "Geschlossen"}},
    // The page shows "JOB" as it is stored.
    {kJobChange, "", {"Job", "Job", "Job"}, {}},
    {kWarning, "statusWarning", {"Uyarı", "Warning", "Warnung"}, {"Uyarı", "Warning", "Warnung"}},
}};

// Each of these is passed twice, for codes whose two Texts agree.
constexpr Texts kCopiedText{"Aktarım tamamlandı", "Transfer complete", "Übertragung abgeschlossen"};
constexpr Texts kFileSkippedText{"Hedef dosya zaten mevcut", "Destination file already exists",
                                 "Zieldatei ist bereits vorhanden"};
constexpr Texts kRecoveredText{"Kaynak bağlantısı yeniden kuruldu", "Source connection restored",
                               "Quellverbindung wiederhergestellt"};
constexpr Texts kTransferFailedText{"Aktarım başarısız", "Transfer failed",
                                    "Übertragung fehlgeschlagen"};
constexpr Texts kJobSavedText{"Job kaydedildi", "Job saved", "Job gespeichert"};
constexpr Texts kJobDeletedText{"Job silindi", "Job deleted", "Job gelöscht"};
constexpr Texts kDismissedText{"Kullanıcı tarafından kapatıldı", "Dismissed by user",
                               "Vom Benutzer geschlossen"};

// In enum order. The export and the page word two codes differently.
constexpr Texts kTargetReplacedText{"Başka bir kaynağın kopyasının yerine yazıldı",
                                    "Replaced the copy of another source",
                                    "Kopie einer anderen Quelle ersetzt"};
constexpr Texts kFutureTimeText{
    "Değişiklik zamanı gelecekte; o zaman geçince kopyalanacak",
    "Modified in the future; copied once that time has passed",
    "Änderungszeit in der Zukunft; wird kopiert, sobald sie vorbei ist"};

constexpr Texts kFileInUseText{
    "Dosya başka bir programda açık; kapatıldığında kopyalanacak",
    "Open in another program; copied once it is closed",
    "In einem anderen Programm geöffnet; wird kopiert, sobald es geschlossen ist"};

// Each entry lists the code, its name, its status, its page key and two Texts. The page key equals
// the name except for jobSaved. The two Texts differ only for stateWrite and sourceUnreadable, and
// the first is empty for the two process warnings.
constexpr std::array<CodeInfo, 14> kCodes = {{
    {EventCode::kCopied, "copied", kSuccess, "copied", kCopiedText, kCopiedText},
    {EventCode::kFileSkipped, "fileSkipped", kSkipped, "fileSkipped", kFileSkippedText,
     kFileSkippedText},
    {EventCode::kTransferFailed, "transferFailed", kFailure, "transferFailed", kTransferFailedText,
     kTransferFailedText},
    {EventCode::kStateWrite,
     "stateWrite",
     kFailure,
     "stateWrite",
     {"Durum kaydedilemedi", "Could not save transfer state",
      "Status konnte nicht gespeichert werden"},
     {"Durum kaydedilemedi", "Cannot save state", "Status kann nicht gespeichert werden"}},
    {EventCode::kSourceUnreadable,
     "sourceUnreadable",
     kFailure,
     "sourceUnreadable",
     {"Kaynak okunamadı", "Source unavailable", "Quelle nicht erreichbar"},
     {"Kaynak okunamadı", "Cannot read source", "Quelle nicht lesbar"}},
    {EventCode::kSourceRecovered, "sourceRecovered", kRecovered, "sourceRecovered", kRecoveredText,
     kRecoveredText},
    {EventCode::kDismissed, "dismissed", kDismissed, "dismissed", kDismissedText, kDismissedText},
    // The page's "jobSaved" is the form's confirmation, so the code has a key of its own.
    {EventCode::kJobSaved, "jobSaved", kJobChange, "jobSavedCode", kJobSavedText, kJobSavedText},
    {EventCode::kJobDeleted, "jobDeleted", kJobChange, "jobDeleted", kJobDeletedText,
     kJobDeletedText},
    // Warnings about the process: the export shows their message alone.
    {EventCode::kTrayUnavailable,
     "trayUnavailable",
     kWarning,
     "trayUnavailable",
     {},
     {"Tepsi kullanılamıyor", "Tray unavailable", "Infobereich nicht verfügbar"}},
    {EventCode::kBrowserUnavailable,
     "browserUnavailable",
     kWarning,
     "browserUnavailable",
     {},
     {"Tarayıcı açılamadı", "Could not open browser", "Browser konnte nicht geöffnet werden"}},
    // Warnings about one file of a Job.
    {EventCode::kTargetReplaced, "targetReplaced", kWarning, "targetReplaced", kTargetReplacedText,
     kTargetReplacedText},
    {EventCode::kFutureTime, "futureTime", kWarning, "futureTime", kFutureTimeText,
     kFutureTimeText},
    {EventCode::kFileInUse, "fileInUse", kWarning, "fileInUse", kFileInUseText, kFileInUseText},
}};

}  // namespace

// Any language other than "tr" and "de", such as "fr" or an unknown value, gets the English text.
std::string_view Texts::in(std::string_view lang) const {
  if (lang == "tr") return tr;
  if (lang == "de") return de;
  return en;
}

// The spans view the static arrays, so they stay valid for the whole run.
std::span<const StatusInfo> statusTable() { return kStatuses; }
std::span<const CodeInfo> codeTable() { return kCodes; }

// Exact, case-sensitive match over the seven entries; returns nullptr when no word matches.
const StatusInfo* findStatus(std::string_view word) {
  for (const StatusInfo& s : kStatuses) {
    if (word == s.word) return &s;
  }
  return nullptr;
}

// Same linear search over the fourteen code names, returning nullptr when no name matches.
const CodeInfo* findCode(std::string_view name) {
  for (const CodeInfo& c : kCodes) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Takes the entry at position static_cast<size_t>(code), so the result is correct only while
// kCodes lists the codes in the enum's order.
const char* codeName(EventCode code) { return kCodes[static_cast<size_t>(code)].name; }

}  // namespace brantel
