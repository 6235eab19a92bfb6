#include "core/vocabulary.h"

#include <gtest/gtest.h>

namespace brantel {
namespace {

bool complete(const Texts& t) { return !t.tr.empty() && !t.en.empty() && !t.de.empty(); }

TEST(Vocabulary, EveryCodeHasItsTextsAndAKnownStatus) {
  ASSERT_EQ(codeTable().size(), static_cast<size_t>(EventCode::kFileInUse) + 1);
  for (size_t i = 0; i < codeTable().size(); i++) {
    const CodeInfo& c = codeTable()[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<size_t>(c.code), i) << "table out of enum order";
    EXPECT_STREQ(codeName(c.code), c.name);
    EXPECT_EQ(findCode(c.name), &c);
    EXPECT_TRUE(complete(c.page));
    // The export has a standard message in every language or in none.
    EXPECT_TRUE(complete(c.exported) || c.exported.empty());
    EXPECT_NE(findStatus(c.status), nullptr);
    EXPECT_NE(std::string_view(c.pageKey), "");
  }
}

TEST(Vocabulary, EveryStatusHasItsTexts) {
  for (const StatusInfo& s : statusTable()) {
    SCOPED_TRACE(s.word);
    EXPECT_TRUE(complete(s.exported));
    // The page shows a status word it has no key for as it is stored.
    EXPECT_EQ(complete(s.page), std::string_view(s.pageKey) != "");
    EXPECT_EQ(findStatus(s.word), &s);
  }
  EXPECT_EQ(findStatus("OTHER"), nullptr);
  EXPECT_EQ(findCode("other"), nullptr);
}

TEST(Vocabulary, UnknownLanguagesReadEnglish) {
  const Texts t{"tr", "en", "de"};
  EXPECT_EQ(t.in("tr"), "tr");
  EXPECT_EQ(t.in("de"), "de");
  EXPECT_EQ(t.in("en"), "en");
  EXPECT_EQ(t.in("fr"), "en");
  EXPECT_EQ(t.in(""), "en");
}

}  // namespace
}  // namespace brantel
