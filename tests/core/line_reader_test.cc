/*
 * Tests forEachLine, which reads a file through an Env and calls back once per line with the line
 * end removed, stops when the callback returns false, and fails once a line passes the length
 * limit. A helper writes the content to a temporary file and gathers every line it is given. The
 * cases cover LF and CR LF endings, a lone CR, blank lines, the limit on either side, lines
 * crossing read chunks, an early stop and a missing file.
 */
#include "core/line_reader.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::TempDir;

// Each call gets a fresh temporary file; the callback always returns true so the whole file is
// read, and the final status is written to *s for the caller to check.
std::vector<std::string> lines(const std::string& content, size_t maxLine, Status* s) {
  TempDir tmp;
  std::string path = tmp.at("f.txt");
  testing::writeFile(path, content);
  std::vector<std::string> out;
  *s = forEachLine(Env::Default(), path, maxLine, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  });
  return out;
}

TEST(ForEachLineTest, SplitsAtLineFeeds) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string content;
    bool ok;
    V want;
  } cases[] = {
      {"empty file", "", true, {}},
      {"one line", "a\n", true, {"a"}},
      {"no final line feed", "a\nb", true, {"a", "b"}},
      {"CR LF", "a\r\nb\r\n", true, {"a", "b"}},
      {"CR of the last line", "a\r", true, {"a"}},
      {"lone CR kept", "a\rb\n", true, {"a\rb"}},
      {"blank lines", "\n\r\n\n", true, {"", "", ""}},
      {"at the limit", "12345678\n", true, {"12345678"}},
      {"at the limit with CR", "12345678\r\n", true, {"12345678"}},
      {"at the limit, last", "x\n12345678", true, {"x", "12345678"}},
      {"over the limit", "x\n123456789\n", false, {"x"}},
      {"over the limit, last", "123456789", false, {}},
      {"over the limit with CR", "123456789\r\n", false, {}},
  };
  // With a limit of 8, "12345678\r\n" passes because the CR is not counted, while "123456789"
  // fails even without a line feed after it; lines before an overlong one are still delivered, so
  // "x" comes out before the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s;
    EXPECT_EQ(lines(c.content, 8, &s), c.want);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
  }
}

TEST(ForEachLineTest, LinesAcrossReadBoundariesComeOutWhole) {
  // Lengths that straddle any chunk size, including lines longer than a chunk.
  std::string content;
  std::vector<std::string> want;
  for (size_t i = 0; i < 3000; i++) {
    // Lengths run up to 3000, and every 97th line (i = 0, 97, 194, ...) gets 300000 more, e.g. i =
    // 1 gives 1917 and i = 97 gives 2888 + 300000 = 302888, all under the 400000 limit.
    size_t len = (i * 7919) % 3001 + (i % 97 == 0 ? 300000 : 0);
    std::string l(len, static_cast<char>('a' + i % 26));
    want.push_back(l);
    // Every fifth line ends in CR LF, so both endings meet chunk edges.
    content += l + (i % 5 == 0 ? "\r\n" : "\n");
  }
  Status s;
  std::vector<std::string> got = lines(content, 400000, &s);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << "line " << i;
}

TEST(ForEachLineTest, StopsWhenAskedAndReportsAMissingFile) {
  TempDir tmp;
  testing::writeFile(tmp.at("f"), "a\nb\nc\n");
  int seen = 0;
  // The first call makes seen 1 and returns true, the second makes it 2 and returns false, so "c"
  // is never seen and the status is still ok.
  Status s =
      forEachLine(Env::Default(), tmp.at("f"), 100, [&](std::string_view) { return ++seen < 2; });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(seen, 2);
  s = forEachLine(Env::Default(), tmp.at("missing"), 100, [](std::string_view) { return true; });
  EXPECT_TRUE(s.isNotFound());
}

}  // namespace
}  // namespace brantel
