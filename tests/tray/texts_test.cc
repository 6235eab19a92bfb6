// The tray's text table, by its properties: every text in every language,
// the same placeholders as the English text, distinct texts, and room for
// them in the fields the shell gives them.
#include "tray/texts.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/utf16.h"
#include "platform/utf8.h"
#include "tray/decisions.h"
#include "tray/shell.h"
#include "tray/tray.h"

namespace brantel {
namespace {

const std::map<std::string, std::string>& english() { return nativeStrings.at("en"); }

// The %s and %d placeholders of text, in order.
std::string placeholders(const std::string& text) {
  static const std::regex kPlaceholder("%[sd]");
  std::string out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder);
       it != std::sregex_iterator(); ++it) {
    out += it->str();
  }
  return out;
}

TEST(NativeStrings, EveryLanguageHasEveryKeyWithATextInValidUtf8) {
  ASSERT_EQ((std::set<std::string>{"tr", "en", "de"}), [] {
    std::set<std::string> langs;
    for (const auto& [lang, texts] : nativeStrings) langs.insert(lang);
    return langs;
  }());
  EXPECT_EQ(english().size(), 16u);
  for (const auto& [lang, texts] : nativeStrings) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(texts.size(), english().size());
    for (const auto& [key, text] : english()) {
      ASSERT_TRUE(texts.count(key)) << key;
      EXPECT_FALSE(texts.at(key).empty()) << key;
      std::string clean;
      replaceInvalidUtf8(texts.at(key), &clean);
      EXPECT_EQ(clean, texts.at(key)) << key;
    }
  }
}

TEST(NativeStrings, TranslationsKeepThePlaceholdersAndTheirOrder) {
  for (const auto& [lang, texts] : nativeStrings) {
    for (const auto& [key, text] : texts) {
      SCOPED_TRACE(lang + " " + key);
      EXPECT_EQ(placeholders(text), placeholders(english().at(key)));
      // Filled, a text keeps no placeholder and shows each argument.
      std::string filled = fillText(text, {"<name>", "<count>"});
      EXPECT_EQ(placeholders(filled), "");
      const std::string want = placeholders(text);
      EXPECT_EQ(filled.find("<name>") != std::string::npos, want.find("%s") != std::string::npos);
      EXPECT_EQ(filled.find("<count>") != std::string::npos, want.find("%d") != std::string::npos);
    }
  }
  // The balloons fill a Job's name and its count of open errors.
  EXPECT_EQ(placeholders(english().at("errorBody")), "%s%d");
  EXPECT_EQ(placeholders(english().at("recoveryBody")), "%s");
}

TEST(NativeStrings, TextsAreDistinctAndTranslated) {
  for (const auto& [lang, texts] : nativeStrings) {
    SCOPED_TRACE(lang);
    std::set<std::string> seen;
    for (const auto& [key, text] : texts) EXPECT_TRUE(seen.insert(text).second) << key;
    if (lang == "en") continue;
    bool beyondAscii = false;
    for (const auto& [key, text] : texts) {
      if (key != "title") {
        EXPECT_NE(text, english().at(key)) << key;
      }
      for (unsigned char c : text) beyondAscii |= c >= 0x80;
    }
    EXPECT_TRUE(beyondAscii) << "letters of the language lost";
  }
}

// The tooltip, the balloon's title and its text fit their fields whole (with
// the ending NUL) for every count up to 99,999 and a Job name of 32 letters.
TEST(NativeStrings, TextsFitTheShellsFields) {
  const Stats big{.RunningJobs = 99999,
                  .Copying = 99999,
                  .SuccessToday = 99999,
                  .FailedAttemptsToday = 99999,
                  .OpenErrors = 99999};
  const std::string name(32, 'W');
  IconData d;
  for (const auto& [lang, texts] : nativeStrings) {
    SCOPED_TRACE(lang);
    EXPECT_LT(utf8ToUtf16(tooltipText(big, lang)).size(), std::size(d.tip));
    for (SignalKind kind : {SignalKind::kError, SignalKind::kRecovery, SignalKind::kTest}) {
      Balloon b = balloonFor({kind, name, 99999, true}, lang);
      EXPECT_LT(utf8ToUtf16(b.title).size(), std::size(d.infoTitle)) << b.title;
      EXPECT_LT(utf8ToUtf16(b.text).size(), std::size(d.info)) << b.text;
    }
  }
}

TEST(NativeStrings, UnknownLanguageEmptyTextAndUnknownKeyFallBack) {
  for (const auto& [key, text] : english()) {
    EXPECT_EQ(nt("fr", key), text) << key;
    EXPECT_EQ(nt("", key), text) << key;
    EXPECT_EQ(nt("EN", key), text) << key;  // codes are exact
  }
  EXPECT_NE(nt("de", "open"), nt("en", "open"));
  EXPECT_EQ(nt("de", "noSuchKey"), "");

  TextTable table = {{"en", {{"open", "Open interface"}}},
                     {"de", {{"open", ""}, {"exit", "Ende"}}}};
  EXPECT_EQ(lookupText(table, "de", "open"), "Open interface");
  EXPECT_EQ(lookupText(table, "de", "exit"), "Ende");
  EXPECT_EQ(lookupText(table, "tr", "exit"), "");
}

}  // namespace
}  // namespace brantel
