/*
 * Holds the tray's built-in texts in three languages and looks them up with a fallback: the
 * requested language, then English, then the empty text. A missing language, a missing key and an
 * empty text all count as absent in the same way. lookupText copies out whichever text is found.
 */
#include "tray/texts.h"

#include "tray/tray.h"

namespace brantel {

// errorBody takes a Job name and then a count, and recoveryBody takes a Job name only. These match
// the argument lists that balloonFor passes to fillText.
const TextTable nativeStrings = {
    {"tr",
     {
         {"title", "Brantel"},
         {"open", "Arayüzü aç"},
         {"errors", "Hataları göster"},
         {"exit", "Uygulamadan çık"},
         {"jobs", "Çalışan Job"},
         {"copying", "Kopyalanan"},
         {"success", "Bugün başarılı"},
         {"attempts", "Hata denemesi"},
         {"openErrors", "Açık hata"},
         {"failure", "Aktarım hatası"},
         {"recovered", "Sorun düzeldi"},
         {"test", "Test bildirimi"},
         {"errorBody", "%s: %d açık hata. Ayrıntılar için simgeye tıklayın."},
         {"recoveryBody", "%s: tüm açık hatalar giderildi."},
         {"testBody",
          "Bildirim kanalı çalışıyor. Görünmüyorsa Windows bildirim ayarlarını kontrol edin."},
         {"previous", "Önceki oturum"},
     }},
    {"en",
     {
         {"title", "Brantel"},
         {"open", "Open interface"},
         {"errors", "Show errors"},
         {"exit", "Exit application"},
         {"jobs", "Running jobs"},
         {"copying", "Copying"},
         {"success", "Success today"},
         {"attempts", "Failed attempts"},
         {"openErrors", "Open errors"},
         {"failure", "Transfer failed"},
         {"recovered", "Issue resolved"},
         {"test", "Test notification"},
         {"errorBody", "%s: %d open errors. Click the tray icon for details."},
         {"recoveryBody", "%s: all open errors have been resolved."},
         {"testBody",
          "Notifications are working. If you see nothing, check Windows notification settings."},
         {"previous", "Previous session"},
     }},
    {"de",
     {
         {"title", "Brantel"},
         {"open", "Oberfläche öffnen"},
         {"errors", "Fehler anzeigen"},
         {"exit", "Anwendung beenden"},
         {"jobs", "Aktive Jobs"},
         {"copying", "Wird kopiert"},
         {"success", "Heute erfolgreich"},
         {"attempts", "Fehlversuche"},
         {"openErrors", "Offene Fehler"},
         {"failure", "Übertragungsfehler"},
         {"recovered", "Fehler behoben"},
         {"test", "Testbenachrichtigung"},
         {"errorBody", "%s: %d offene Fehler. Für Details auf das Symbol klicken."},
         {"recoveryBody", "%s: alle offenen Fehler wurden behoben."},
         {"testBody",
          "Benachrichtigungen funktionieren. Andernfalls Windows-Benachrichtigungen prüfen."},
         {"previous", "Vorherige Sitzung"},
     }},
};

namespace {

const std::string* find(const TextTable& table, const std::string& lang, const std::string& key) {
  auto l = table.find(lang);
  if (l == table.end()) return nullptr;
  auto k = l->second.find(key);
  // An empty text counts as missing, so a language can leave a key blank and get the English text
  // instead.
  if (k == l->second.end() || k->second.empty()) return nullptr;
  return &k->second;
}

}  // namespace

std::string lookupText(const TextTable& table, const std::string& lang, const std::string& key) {
  // For example, lang "fr" is not in the table, so the "en" text is returned. A key that English
  // lacks as well gives "".
  if (const std::string* s = find(table, lang, key)) return *s;
  if (const std::string* s = find(table, "en", key)) return *s;
  return "";
}

// Reads only the const table, so any thread may call it.
std::string nt(const std::string& lang, const std::string& key) {
  return lookupText(nativeStrings, lang, key);
}

}  // namespace brantel
