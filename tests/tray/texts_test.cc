#include <gtest/gtest.h>

#include <set>

#include "tray/texts.h"
#include "tray/tray.h"

namespace brantel {
namespace {

TEST(NativeStrings, EveryLanguageHasTheSameSixteenTexts) {
  const std::set<std::string> keys = {"title",      "open",         "errors",    "exit",
                                      "jobs",       "copying",      "success",   "attempts",
                                      "openErrors", "failure",      "recovered", "test",
                                      "errorBody",  "recoveryBody", "testBody",  "previous"};
  ASSERT_EQ(nativeStrings.size(), 3u);
  for (const char* lang : {"tr", "en", "de"}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(nativeStrings.count(lang));
    std::set<std::string> got;
    for (const auto& [key, text] : nativeStrings.at(lang)) {
      got.insert(key);
      EXPECT_FALSE(text.empty()) << key;
    }
    EXPECT_EQ(got, keys);
  }
}

TEST(NativeStrings, TextsCarryTheirLettersAndPlaceholders) {
  struct Case {
    const char* lang;
    const char* key;
    const char* text;
  } cases[] = {
      {"tr", "open", "Arayüzü aç"},
      {"tr", "jobs", "Çalışan Job"},
      {"tr", "exit", "Uygulamadan çık"},
      {"tr", "errorBody", "%s: %d açık hata. Ayrıntılar için simgeye tıklayın."},
      {"tr", "previous", "Önceki oturum"},
      {"en", "errorBody", "%s: %d open errors. Click the tray icon for details."},
      {"en", "testBody",
       "Notifications are working. If you see nothing, check Windows notification settings."},
      {"de", "open", "Oberfläche öffnen"},
      {"de", "failure", "Übertragungsfehler"},
      {"de", "recoveryBody", "%s: alle offenen Fehler wurden behoben."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nt(c.lang, c.key), c.text) << c.lang << " " << c.key;
  }
}

TEST(NativeStrings, UnknownLanguageEmptyTextAndUnknownKeyFallBack) {
  EXPECT_EQ(nt("fr", "exit"), "Exit application");
  EXPECT_EQ(nt("", "openErrors"), "Open errors");
  EXPECT_EQ(nt("EN", "open"), "Open interface");  // codes are exact
  EXPECT_EQ(nt("de", "noSuchKey"), "");

  TextTable table = {{"en", {{"open", "Open interface"}}},
                     {"de", {{"open", ""}, {"exit", "Ende"}}}};
  EXPECT_EQ(lookupText(table, "de", "open"), "Open interface");
  EXPECT_EQ(lookupText(table, "de", "exit"), "Ende");
  EXPECT_EQ(lookupText(table, "tr", "exit"), "");
}

}  // namespace
}  // namespace brantel
