/*
 * Tests the tray's window-free decisions. It covers how UTF-8 text is cut into fixed UTF-16
 * buffers (setTip), converted (shellText) and filled (fillText), and how stats and signals choose
 * the tooltip, state icon, balloon and menu. Expected texts are built from nt, the per-language
 * text table, so most checks follow the table's wording rather than pinning it; one balloon check
 * pins the English sentence. Unknown languages, including "", must give exactly the English
 * result.
 */
#include "tray/decisions.h"

#include <gtest/gtest.h>

#include "platform/utf16.h"
#include "tray/tray.h"

namespace brantel {
namespace {

// The visible units of a fixed array, after checking that everything behind
// the first NUL is NUL too.
std::u16string visible(const char16_t* a, size_t n) {
  size_t len = 0;
  while (len < n && a[len] != 0) len++;
  // Checking past the NUL catches a setTip that leaves the 'Z' prefill behind its terminator.
  for (size_t i = len; i < n; i++) EXPECT_EQ(a[i], 0) << "unit " << i << " behind the text";
  // A buffer whose units run to the end with no NUL fails here even if the text matches.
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
  // size counts the whole buffer in UTF-16 units, so at most size-1 are text: 200 'a' into 128
  // keep 127, and 126 'a' plus a two-unit pair (128 units) lose the whole pair rather than half of
  // it.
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
         // 63 usable units hold 31 whole pairs (62 units); a 32nd would need units 63 and 64, so
         // it is dropped.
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
  // The embedded NUL ends the text as in a C string; the non-ASCII letters and the four-byte
  // character survive conversion intact.
  EXPECT_EQ(shellText(std::string("Ex\0it", 5)), u"Ex");
  EXPECT_EQ(shellText(std::string("\0", 1)), u"");
  EXPECT_EQ(shellText("Uygulamadan çık \xF0\x9F\x98\x80"), u"Uygulamadan çık \U0001F600");
}

TEST(FillText, JobNamesAreInsertedVerbatim) {
  // Placeholders are filled left to right, %s and %d alike, and an inserted value is not scanned
  // again, so "100%s %d" stays literal.
  EXPECT_EQ(fillText("%s: %d open errors.", {"100%s %d", "2"}), "100%s %d: 2 open errors.");
  // Placeholders beyond the supplied values stay as written.
  EXPECT_EQ(fillText("%s and %s", {"one"}), "one and %s");
  // A % that does not start %s or %d is copied, even at the end.
  EXPECT_EQ(fillText("50% done %", {"x"}), "50% done %");
}

// Texts come from the language's table (tray/texts.cc); an unknown language
// shows the English ones.
TEST(Tooltip, ShowsFourCountsInTheLanguage) {
  Stats s{.RunningJobs = 2,
          .Copying = 1,
          .SuccessToday = 14,
          .FailedAttemptsToday = 9,
          .OpenErrors = 0};
  for (const char* lang : {"en", "tr", "de"}) {
    // Each count follows its language's label and the parts are joined by " | ";
    // FailedAttemptsToday does not appear.
    EXPECT_EQ(tooltipText(s, lang), nt(lang, "jobs") + ": 2 | " + nt(lang, "copying") + ": 1 | " +
                                        nt(lang, "success") + ": 14 | " + nt(lang, "openErrors") +
                                        ": 0")
        << lang;
  }
  EXPECT_EQ(tooltipText(s, "fr"), tooltipText(s, "en"));
  EXPECT_EQ(tooltipText(s, ""), tooltipText(s, "en"));
}

TEST(StateIcon, OpenErrorsWinOverRunningJobs) {
  // Only the running and open counts vary; the others are fixed. Any positive open count gives
  // kError, even with jobs running, and -1 open falls to kIdle like 0.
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
  // Title is the language's "title" text, an em dash, then the kind's text; body is the kind's
  // text filled with the job name and then the open count. In these cases kStatus and kNone with
  // open errors get the failure texts and the error icon like kError.
  struct Case {
    const char* lang;
    Signal s;
    const char* title;  // text keys
    const char* body;
    uint32_t icon;
  } cases[] = {
      {"en", {SignalKind::kError, "Reports", 2, true}, "failure", "errorBody", kBalloonError},
      {"en",
       {SignalKind::kRecovery, "Reports", 0, true},
       "recovered",
       "recoveryBody",
       kBalloonInfo},
      {"en", {SignalKind::kTest, "", 0, true}, "test", "testBody", kBalloonInfo},
      {"en", {SignalKind::kStatus, "Reports", 1, true}, "failure", "errorBody", kBalloonError},
      {"en",
       {SignalKind::kNone, "Previous session", 2, true},
       "failure",
       "errorBody",
       kBalloonError},
      {"de",
       {SignalKind::kRecovery, "Berichte", 0, true},
       "recovered",
       "recoveryBody",
       kBalloonInfo},
      {"tr", {SignalKind::kError, "Raporlar", 3, true}, "failure", "errorBody", kBalloonError},
      {"fr", {SignalKind::kTest, "", 0, true}, "test", "testBody", kBalloonInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + std::string(" ") + std::to_string(static_cast<int>(c.s.Kind)));
    Balloon got = balloonFor(c.s, c.lang);
    EXPECT_EQ(got.title, nt(c.lang, "title") + " \u2014 " + nt(c.lang, c.title));
    EXPECT_EQ(got.text, fillText(nt(c.lang, c.body), {c.s.Job, std::to_string(c.s.Open)}));
    EXPECT_EQ(got.icon, c.icon);
  }
  // The name and the count land where the text puts them.
  EXPECT_EQ(balloonFor({SignalKind::kError, "Reports", 2, true}, "en").text,
            "Reports: 2 open errors. Click the tray icon for details.");
}

TEST(Menu, EightEntriesWithCountsCommandsAndFlags) {
  Stats s{
      .RunningJobs = 1, .Copying = 2, .SuccessToday = 3, .FailedAttemptsToday = 4, .OpenErrors = 5};
  for (const char* lang : {"en", "tr", "de"}) {
    SCOPED_TRACE(lang);
    auto t = [&](const char* key) { return nt(lang, key); };
    // Three grayed count lines (label pairs joined by three spaces), a separator, open (101) and
    // errors (103), a separator, then exit (102); every entry that is not a command has command 0.
    const std::vector<MenuEntry> want = {
        {t("jobs") + ": 1   " + t("copying") + ": 2", 0, kMenuGrayed},
        {t("success") + ": 3   " + t("attempts") + ": 4", 0, kMenuGrayed},
        {t("openErrors") + ": 5", 0, kMenuGrayed},
        {"", 0, kMenuSeparator},
        {t("open"), 101, kMenuString},
        {t("errors"), 103, kMenuString},
        {"", 0, kMenuSeparator},
        {t("exit"), 102, kMenuString}};
    std::vector<MenuEntry> got = menuEntries(s, lang);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].text, want[i].text) << "entry " << i + 1;
      EXPECT_EQ(got[i].command, want[i].command) << "entry " << i + 1;
      EXPECT_EQ(got[i].flags, want[i].flags) << "entry " << i + 1;
    }
  }
  EXPECT_EQ(menuEntries(s, "fr"), menuEntries(s, "en"));
}

}  // namespace
}  // namespace brantel
