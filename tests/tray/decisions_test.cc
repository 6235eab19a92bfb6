#include "tray/decisions.h"

#include <gtest/gtest.h>

#include "platform/utf16.h"

namespace brantel {
namespace {

// The visible units of a fixed array, after checking that everything behind
// the first NUL is NUL too.
std::u16string visible(const char16_t* a, size_t n) {
  size_t len = 0;
  while (len < n && a[len] != 0) len++;
  for (size_t i = len; i < n; i++) EXPECT_EQ(a[i], 0) << "unit " << i << " behind the text";
  EXPECT_LT(len, n) << "no terminating NUL";
  return std::u16string(a, len);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(SetTip, CutsInUtf16UnitsAndKeepsTheLastUnitNul) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    const char* name;
    size_t size;
    std::string value;
    std::u16string want;
  } cases[] = {
      {"short", 128, "Brantel", u"Brantel"},
      {"tip fits exactly", 128, repeat("a", 127), std::u16string(127, u'a')},
      {"tip cut at 127", 128, repeat("a", 200), std::u16string(127, u'a')},
      {"title cut at 63", 64, repeat("b", 64), std::u16string(63, u'b')},
      {"info cut at 255", 256, repeat("c", 1000), std::u16string(255, u'c')},
      {"two-byte letters are one unit", 128, repeat("ç", 130), std::u16string(127, u'ç')},
      {"pair that fits stays", 128, repeat("a", 125) + smile,
       std::u16string(125, u'a') + u"\U0001F600"},
      {"pair split by the cut is dropped", 128, repeat("a", 126) + smile,
       std::u16string(126, u'a')},
      {"pair split in the title", 64, repeat("a", 62) + smile + "z", std::u16string(62, u'a')},
      {"pairs only", 64, repeat(smile, 40),
       [] {
         std::u16string s;
         for (int i = 0; i < 31; i++) s += u"\U0001F600";
         return s;
       }()},
      {"text ends at a NUL", 128, std::string("ab\0cd", 5), u"ab"},
      {"empty", 128, "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char16_t> dst(c.size, u'Z');  // leftovers of an earlier text
    setTip(dst.data(), dst.size(), c.value);
    EXPECT_EQ(visible(dst.data(), dst.size()), c.want);
  }
}

TEST(ShellText, EndsAtTheFirstNul) {
  EXPECT_EQ(shellText(std::string("Ex\0it", 5)), u"Ex");
  EXPECT_EQ(shellText(std::string("\0", 1)), u"");
  EXPECT_EQ(shellText("Uygulamadan çık \xF0\x9F\x98\x80"), u"Uygulamadan çık \U0001F600");
}

TEST(FillText, JobNamesAreInsertedVerbatim) {
  EXPECT_EQ(fillText("%s: %d open errors.", {"100%s %d", "2"}), "100%s %d: 2 open errors.");
  EXPECT_EQ(fillText("%s and %s", {"one"}), "one and %s");
  EXPECT_EQ(fillText("50% done %", {"x"}), "50% done %");
}

TEST(Tooltip, ShowsFourCountsInTheLanguage) {
  Stats s{.RunningJobs = 2,
          .Copying = 1,
          .SuccessToday = 14,
          .FailedAttemptsToday = 9,
          .OpenErrors = 0};
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {
      {"en", "Running jobs: 2 | Copying: 1 | Success today: 14 | Open errors: 0"},
      {"tr", "Çalışan Job: 2 | Kopyalanan: 1 | Bugün başarılı: 14 | Açık hata: 0"},
      {"de", "Aktive Jobs: 2 | Wird kopiert: 1 | Heute erfolgreich: 14 | Offene Fehler: 0"},
      {"fr", "Running jobs: 2 | Copying: 1 | Success today: 14 | Open errors: 0"},
      {"", "Running jobs: 2 | Copying: 1 | Success today: 14 | Open errors: 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(tooltipText(s, c.lang), c.want) << c.lang;
}

TEST(StateIcon, OpenErrorsWinOverRunningJobs) {
  struct Case {
    int running, open;
    StateIcon want;
  } cases[] = {
      {0, 0, StateIcon::kIdle},  {2, 0, StateIcon::kRunning}, {0, 3, StateIcon::kError},
      {5, 1, StateIcon::kError}, {1, 0, StateIcon::kRunning}, {0, -1, StateIcon::kIdle},
  };
  for (const Case& c : cases) {
    Stats s{.RunningJobs = c.running,
            .Copying = 7,
            .SuccessToday = 9,
            .FailedAttemptsToday = 4,
            .OpenErrors = c.open};
    EXPECT_EQ(stateIconFor(s), c.want) << c.running << " running, " << c.open << " open";
  }
}

TEST(Balloon, ChosenByKind) {
  struct Case {
    const char* lang;
    Signal s;
    Balloon want;
  } cases[] = {
      {"en",
       {SignalKind::kError, "Reports", 2, true},
       {"Brantel — Transfer failed", "Reports: 2 open errors. Click the tray icon for details.",
        kBalloonError}},
      {"en",
       {SignalKind::kRecovery, "Reports", 0, true},
       {"Brantel — Issue resolved", "Reports: all open errors have been resolved.", kBalloonInfo}},
      {"en",
       {SignalKind::kTest, "", 0, true},
       {"Brantel — Test notification",
        "Notifications are working. If you see nothing, check Windows notification settings.",
        kBalloonInfo}},
      {"en",
       {SignalKind::kStatus, "Reports", 1, true},
       {"Brantel — Transfer failed", "Reports: 1 open errors. Click the tray icon for details.",
        kBalloonError}},
      {"en",
       {SignalKind::kNone, "Previous session", 2, true},
       {"Brantel — Transfer failed",
        "Previous session: 2 open errors. Click the tray icon for details.", kBalloonError}},
      {"de",
       {SignalKind::kRecovery, "Berichte", 0, true},
       {"Brantel — Fehler behoben", "Berichte: alle offenen Fehler wurden behoben.", kBalloonInfo}},
      {"tr",
       {SignalKind::kError, "Raporlar", 3, true},
       {"Brantel — Aktarım hatası", "Raporlar: 3 açık hata. Ayrıntılar için simgeye tıklayın.",
        kBalloonError}},
      {"fr",
       {SignalKind::kTest, "", 0, true},
       {"Brantel — Test notification",
        "Notifications are working. If you see nothing, check Windows notification settings.",
        kBalloonInfo}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + std::string(" ") + std::to_string(static_cast<int>(c.s.Kind)));
    Balloon got = balloonFor(c.s, c.lang);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.icon, c.want.icon);
  }
}

TEST(Menu, EightEntriesWithCountsCommandsAndFlags) {
  Stats s{
      .RunningJobs = 1, .Copying = 2, .SuccessToday = 3, .FailedAttemptsToday = 4, .OpenErrors = 5};
  struct Case {
    const char* lang;
    std::vector<MenuEntry> want;
  } cases[] = {
      {"en",
       {{"Running jobs: 1   Copying: 2", 0, kMenuGrayed},
        {"Success today: 3   Failed attempts: 4", 0, kMenuGrayed},
        {"Open errors: 5", 0, kMenuGrayed},
        {"", 0, kMenuSeparator},
        {"Open interface", 101, kMenuString},
        {"Show errors", 103, kMenuString},
        {"", 0, kMenuSeparator},
        {"Exit application", 102, kMenuString}}},
      {"tr",
       {{"Çalışan Job: 1   Kopyalanan: 2", 0, kMenuGrayed},
        {"Bugün başarılı: 3   Hata denemesi: 4", 0, kMenuGrayed},
        {"Açık hata: 5", 0, kMenuGrayed},
        {"", 0, kMenuSeparator},
        {"Arayüzü aç", 101, kMenuString},
        {"Hataları göster", 103, kMenuString},
        {"", 0, kMenuSeparator},
        {"Uygulamadan çık", 102, kMenuString}}},
      {"de",
       {{"Aktive Jobs: 1   Wird kopiert: 2", 0, kMenuGrayed},
        {"Heute erfolgreich: 3   Fehlversuche: 4", 0, kMenuGrayed},
        {"Offene Fehler: 5", 0, kMenuGrayed},
        {"", 0, kMenuSeparator},
        {"Oberfläche öffnen", 101, kMenuString},
        {"Fehler anzeigen", 103, kMenuString},
        {"", 0, kMenuSeparator},
        {"Anwendung beenden", 102, kMenuString}}},
      {"fr",
       {{"Running jobs: 1   Copying: 2", 0, kMenuGrayed},
        {"Success today: 3   Failed attempts: 4", 0, kMenuGrayed},
        {"Open errors: 5", 0, kMenuGrayed},
        {"", 0, kMenuSeparator},
        {"Open interface", 101, kMenuString},
        {"Show errors", 103, kMenuString},
        {"", 0, kMenuSeparator},
        {"Exit application", 102, kMenuString}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    std::vector<MenuEntry> got = menuEntries(s, c.lang);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].text, c.want[i].text) << "entry " << i + 1;
      EXPECT_EQ(got[i].command, c.want[i].command) << "entry " << i + 1;
      EXPECT_EQ(got[i].flags, c.want[i].flags) << "entry " << i + 1;
    }
  }
}

}  // namespace
}  // namespace brantel
