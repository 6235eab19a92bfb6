/*
 * Checks that names which are not valid UTF-16, lone surrogates included, come back unit for unit
 * after conversion to UTF-8 and back, directly and through the text form, and that other bad UTF-8
 * bytes become U+FFFD.
 */
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace brantel {
namespace {

TEST(Utf16Test, NamesThatAreNotValidUtf16RoundTrip) {
  const struct {
    const char* name;
    std::u16string wide;
  } cases[] = {
      {"lone high surrogate", u"a\xD800z"},
      {"lone low surrogate", u"a\xDC00z"},
      {"low before high", std::u16string{u'\xDC00', u'\xD800'}},
      {"high at the end", std::u16string{u'x', u'\xDBFF'}},
      {"two highs", std::u16string{u'\xD800', u'\xD800'}},
      {"a pair", u"\U0001F600"},
      {"a pair beside a lone one", std::u16string{u'\xD83D', u'\xDE00', u'\xDE00'}},
      {"plain", u"R\u00E9sum\u00E9.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string carried = utf16ToUtf8(c.wide);
    // A lone surrogate is carried in its own three-byte form rather than replaced, which keeps the
    // round trip exact.
    EXPECT_EQ(utf8ToUtf16(carried), c.wide);
    // Through the program's text form too, as the data files keep names.
    std::string text;
    appendTextForm(text, carried);
    EXPECT_EQ(utf8ToUtf16(fromTextForm(text)), c.wide);
  }
  // Two lone surrogates stay two names.
  EXPECT_NE(utf16ToUtf8(u"\xD800"), utf16ToUtf8(u"\xD801"));
  EXPECT_EQ(utf16ToUtf8(u"\xD800"), "\xED\xA0\x80");
}

TEST(Utf16Test, OtherInvalidBytesBecomeReplacementCharacters) {
  // Bytes that start no complete form become one U+FFFD each, so a cut-short surrogate gives two,
  // while the complete form of U+D7FF converts as usual.
  EXPECT_EQ(utf8ToUtf16("a\xFF"), u"a\xFFFD");
  EXPECT_EQ(utf8ToUtf16("\xED\xA0"), u"\xFFFD\xFFFD");  // a surrogate cut short
  EXPECT_EQ(utf8ToUtf16("\xED\x9F\xBF"), u"\xD7FF");
}

}  // namespace
}  // namespace brantel
