#include "platform/path.h"

#include <gtest/gtest.h>

namespace brantel {
namespace {

struct CleanCase {
  PathStyle style;
  const char* in;
  const char* want;
};

TEST(PathTest, CleanFollowsThePlatformRules) {
  const CleanCase cases[] = {
      {PathStyle::kPosix, "", "."},
      {PathStyle::kPosix, "/a//b/./c/", "/a/b/c"},
      {PathStyle::kPosix, "a/../../b", "../b"},
      {PathStyle::kPosix, "/../a", "/a"},
      {PathStyle::kPosix, "/srv/in/", "/srv/in"},
      {PathStyle::kWindows, "C:/data//in\\", "C:\\data\\in"},
      {PathStyle::kWindows, "c:\\a\\..\\..\\b", "c:\\b"},
      {PathStyle::kWindows, "\\\\server\\share\\folder\\", "\\\\server\\share\\folder"},
      {PathStyle::kWindows, "//server/share/a/../b", "\\\\server\\share\\b"},
      {PathStyle::kWindows, "\\\\server\\share", "\\\\server\\share"},
      {PathStyle::kWindows, "C:", "C:."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in, c.style), c.want) << c.in;
  }
}

struct RelCase {
  PathStyle style;
  const char* base;
  const char* target;
  bool ok;
  const char* want;
};

TEST(PathTest, RelativeComparesElementsAsThePlatformDoes) {
  const RelCase cases[] = {
      {PathStyle::kPosix, "/a", "/a/b/c", true, "b/c"},
      {PathStyle::kPosix, "/a/b", "/a/c", true, "../c"},
      {PathStyle::kPosix, "/a", "/a", true, "."},
      {PathStyle::kPosix, "/a", "b", false, ""},
      {PathStyle::kPosix, "/A", "/a/b", true, "../a/b"},
      {PathStyle::kWindows, "C:\\Data", "c:\\data\\Out", true, "Out"},
      {PathStyle::kWindows, "C:\\a", "D:\\a", false, ""},
      {PathStyle::kWindows, "\\\\srv\\share\\in", "\\\\SRV\\Share\\in\\x", true, "x"},
      {PathStyle::kWindows, "\\\\srv\\share\\in", "\\\\srv\\other\\in", false, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    bool ok = relativePath(c.base, c.target, &got, c.style);
    EXPECT_EQ(ok, c.ok) << c.base << " -> " << c.target;
    if (ok) {
      EXPECT_EQ(got, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(PathTest, NamesAndExtensions) {
  EXPECT_EQ(baseName("/a/b/report.pdf", PathStyle::kPosix), "report.pdf");
  EXPECT_EQ(baseName("C:\\in\\x.txt", PathStyle::kWindows), "x.txt");
  EXPECT_EQ(extension("/a/archive.tar.gz", PathStyle::kPosix), ".gz");
  EXPECT_EQ(extension("/a.b/README", PathStyle::kPosix), "");
  EXPECT_EQ(dirName("/a/b/c.txt", PathStyle::kPosix), "/a/b");
  EXPECT_EQ(dirName("C:\\x.txt", PathStyle::kWindows), "C:\\");
  EXPECT_TRUE(isAbsolutePath("\\\\srv\\share\\x", PathStyle::kWindows));
  EXPECT_FALSE(isAbsolutePath("\\x", PathStyle::kWindows));
}

}  // namespace
}  // namespace brantel

namespace brantel {
namespace {

TEST(PathTest, LongPathFormLiftsTheLimitOnlyWhereNeeded) {
  const std::string deep = "C:\\" + std::string(120, 'a') + "\\" + std::string(120, 'b');
  const std::string share = "\\\\server\\share\\" + std::string(240, 'c');
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"C:\\data\\in", "C:\\data\\in"},  // short: unchanged
      {"C:/data//in/", "C:\\data\\in"},  // short: cleaned
      {"relative\\" + std::string(300, 'r'), "relative\\" + std::string(300, 'r')},
      {deep, "\\\\?\\" + deep},                         // long drive path
      {deep + "\\.\\x", "\\\\?\\" + deep + "\\x"},      // cleaned before the prefix
      {deep + "\\..\\x", deep.substr(0, 123) + "\\x"},  // short once cleaned
      {share, "\\\\?\\UNC\\server\\share\\" + std::string(240, 'c')},
      {"\\\\?\\C:\\already", "\\\\?\\C:\\already"},  // prefixed: as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(longPathForm(c.in), c.want) << c.in.substr(0, 40);
  }
}

}  // namespace
}  // namespace brantel
