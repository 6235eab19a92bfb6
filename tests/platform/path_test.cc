/*
 * Runs the pure path functions on tables of inputs for both path styles, so the Windows rules are
 * checked on a POSIX build too and the reverse. The functions covered clean paths, relate one path
 * to another, split off names and extensions, add the long-path prefix, find parents up to a root,
 * sort reparse tags and count or cut names in UTF-16 units. Each test loops over its rows and
 * compares one call's result with the wanted value, so a new rule is added as a row.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace brantel {
namespace {

// One row: the style decides separators and roots, and want is the exact string cleanPath must
// return for in.
struct CleanCase {
  PathStyle style;
  const char* in;
  const char* want;
};

// The rows show that cleaning drops empty and "." elements and trailing separators. A relative
// path keeps a leading "..", but one at a root is dropped: "/../a" gives "/a" and
// "c:\\a\\..\\..\\b" gives "c:\\b". Windows turns "/" into "\\", a UNC server and share stay as
// the root, an empty path gives "." and a bare drive gives "C:.".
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

// ok says whether relativePath should succeed; want is checked only when it does.
struct RelCase {
  PathStyle style;
  const char* base;
  const char* target;
  bool ok;
  const char* want;
};

// Comparison follows the style: POSIX compares case, so from "/A" the path "/a/b" is "../a/b",
// while Windows ignores case in drive, server, share and folder names. A relative target, another
// drive or another share has no relative path, and the call returns false.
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
    // Nothing is promised for got on failure, so it is checked only on success.
    if (ok) {
      EXPECT_EQ(got, c.want) << c.base << " -> " << c.target;
    }
  }
}

// extension looks only at the last dot of the last element, so a dot in a folder name gives none.
// dirName of a file at a drive root keeps the root separator, and a path with only a leading
// backslash has no drive, so it is not absolute on Windows.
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

// longPathForm cleans before it adds the prefix. The deep row climbs out of the 120-'b' element:
// deep.substr(0, 123) is "C:\\" plus the 120 'a's. UNC paths take the "\\\\?\\UNC\\" form, and a
// path already prefixed comes back unchanged, as does one that is not absolute.
TEST(PathTest, LongPathFormIsGivenToEveryAbsolutePath) {
  const std::string deep = "C:\\" + std::string(120, 'a') + "\\" + std::string(120, 'b');
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"C:\\data\\in", "\\\\?\\C:\\data\\in"},
      {"C:/data//in/", "\\\\?\\C:\\data\\in"},  // cleaned: the prefix turns cleaning off
      {"C:\\", "\\\\?\\C:\\"},
      {deep + "\\.\\x", "\\\\?\\" + deep + "\\x"},
      {deep + "\\..\\x", "\\\\?\\" + deep.substr(0, 123) + "\\x"},
      // Names Windows would rewrite without the prefix are kept as they are.
      {"C:\\in\\report.", "\\\\?\\C:\\in\\report."},
      {"C:\\in\\notes ", "\\\\?\\C:\\in\\notes "},
      {"C:\\in\\nul", "\\\\?\\C:\\in\\nul"},
      {"C:\\in\\aux.txt", "\\\\?\\C:\\in\\aux.txt"},
      {"C:\\in\\..\\x", "\\\\?\\C:\\x"},
      {"\\\\server\\share\\x.", "\\\\?\\UNC\\server\\share\\x."},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"//server/share/x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\C:\\already", "\\\\?\\C:\\already"},  // prefixed: as it is
      // Not absolute: made absolute by the caller first.
      {"relative\\x.", "relative\\x."},
      {"\\rooted", "\\rooted"},
      {"C:drive-relative", "C:drive-relative"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(longPathForm(c.in), c.want) << c.in.substr(0, 40);
  }
}

// dirName of a share root, with or without a trailing separator, of a bare drive or of "/" returns
// the path itself, never the server name; below a share root the parent keeps its trailing
// separator.
TEST(PathTest, ARootIsItsOwnParent) {
  const struct {
    const char* in;
    PathStyle style;
    const char* want;
  } cases[] = {
      {"\\\\nas\\share", PathStyle::kWindows, "\\\\nas\\share"},
      {"//nas/share", PathStyle::kWindows, "\\\\nas\\share"},
      {"\\\\nas\\share\\", PathStyle::kWindows, "\\\\nas\\share\\"},
      {"\\\\nas\\share\\in", PathStyle::kWindows, "\\\\nas\\share\\"},
      {"\\\\nas\\share.", PathStyle::kWindows, "\\\\nas\\share."},
      {"C:\\", PathStyle::kWindows, "C:\\"},
      {"C:", PathStyle::kWindows, "C:"},
      {"C:\\in", PathStyle::kWindows, "C:\\"},
      {"/", PathStyle::kPosix, "/"},
      {"/in", PathStyle::kPosix, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string parent = dirName(c.in, c.style);
    EXPECT_EQ(parent, c.want);
    // Climbing ends: no parent is longer than the path it came from.
    std::string p = parent;
    for (int i = 0; i < 10; i++) p = dirName(p, c.style);
    EXPECT_EQ(dirName(p, c.style), p);
    EXPECT_LE(p.size(), parent.size());
  }
}

// Each row pairs a tag with the kind the test's name for it expects: the rows named as links give
// kLink, the cloud, deduplicated, alias and storage rows give kPlain, and the socket, pipe and
// device rows give kSpecial.
TEST(PathTest, OnlyNameSurrogatesAreLinks) {
  const struct {
    const char* name;
    uint32_t tag;
    ReparseKind want;
  } cases[] = {
      {"symbolic link", 0xA000000C, ReparseKind::kLink},
      {"junction or mount point", 0xA0000003, ReparseKind::kLink},
      {"Linux subsystem link", 0xA000001D, ReparseKind::kLink},
      {"OneDrive cloud file", 0x9000001A, ReparseKind::kPlain},
      {"OneDrive cloud file, subtype", 0x9000601A, ReparseKind::kPlain},
      {"deduplicated file", 0x80000013, ReparseKind::kPlain},
      {"app execution alias", 0x8000001B, ReparseKind::kPlain},
      {"hierarchical storage", 0xC0000004, ReparseKind::kPlain},
      {"socket", 0x80000023, ReparseKind::kSpecial},
      {"Linux subsystem pipe", 0x80000024, ReparseKind::kSpecial},
      {"Linux subsystem character device", 0x80000025, ReparseKind::kSpecial},
      {"Linux subsystem block device", 0x80000026, ReparseKind::kSpecial},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reparseKind(c.tag), c.want) << c.name;
  }
}

// A lone surrogate's three bytes count as one unit and a four-byte character as two, the size of a
// UTF-16 pair, so "a" + lone + "b" is 3 units.
TEST(PathTest, ALoneSurrogateIsOneUnitOfAWindowsName) {
  const std::string lone = "\xED\xA0\x80";  // U+D800 alone, as a Windows name carries it
  const struct {
    std::string name;
    size_t units;
  } cases[] = {
      {"a" + lone + "b", 3}, {lone + lone, 2}, {"\xF0\x9F\x98\x80", 2},  // a pair: two units
      {"\xED\x9F\xBF", 1},  // U+D7FF, an ordinary character
      {"\xED", 1},          // a lone byte: one replacement character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameUnits(c.name, PathStyle::kWindows), c.units) << c.name;
  }
  // Cutting never splits the three bytes of a surrogate.
  EXPECT_EQ(cutName("a" + lone + "b", 2, PathStyle::kWindows), "a" + lone);
  // With a limit of 1 the surrogate falls past it and is dropped whole; with 2 it fits, as the
  // line above shows.
  EXPECT_EQ(cutName("a" + lone + "b", 1, PathStyle::kWindows), "a");
}

}  // namespace
}  // namespace brantel
