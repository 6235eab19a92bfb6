#include "platform/case_fold.h"

#include <gtest/gtest.h>

#include "platform/path.h"
#include "platform/system.h"
#include "platform/utf8.h"

namespace brantel {
namespace {

TEST(CaseFold, WindowsPathsCompareWithoutCaseInEveryScript) {
  const struct {
    const char* base;
    const char* target;
    Placement want;
  } cases[] = {
      {"C:\\Çıktı", "C:\\çıktı\\arşiv", Placement::kBelow},
      {"C:\\ÇIKTI", "C:\\çıktı", Placement::kOutside},  // dotless ı is not I
      {"D:\\Отчёты", "d:\\отчёты", Placement::kSame},
      {"\\\\srv\\Σκοπός", "\\\\SRV\\σκοπός\\a", Placement::kBelow},
      {"C:\\Straße", "C:\\STRASSE", Placement::kOutside},  // no one-to-many folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placeOf(c.base, c.target, nullptr, PathStyle::kWindows), c.want)
        << c.base << " / " << c.target;
  }
  // POSIX names keep their case.
  EXPECT_EQ(placeOf("/out/Çıktı", "/out/çıktı/a", nullptr, PathStyle::kPosix), Placement::kOutside);
}

// The table agrees with the system on the letters of the program's
// languages and their neighbours; on Windows that is CompareStringOrdinal.
TEST(CaseFold, AgreesWithTheSystem) {
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x41, 0x5A}, {0xC0, 0xDE}, {0x100, 0x17F}, {0x391, 0x3A9}, {0x400, 0x42F}};
  for (auto [from, to] : ranges) {
    for (char32_t c = from; c <= to; c++) {
      if (c == 0xD7 || c == 0x3A2 || c == 0x130) continue;  // no letter; İ differs by design
      std::string upper, lower;
      appendUtf8(upper, c);
      appendUtf8(lower, foldCase(c));
      EXPECT_TRUE(systemNamesEqual(upper, lower)) << std::hex << static_cast<uint32_t>(c);
      EXPECT_TRUE(equalIgnoringCase(upper, lower));
    }
  }
  EXPECT_FALSE(equalIgnoringCase("a", "b"));
  EXPECT_FALSE(systemNamesEqual("ş", "s"));
}

}  // namespace
}  // namespace brantel
