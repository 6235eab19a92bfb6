// The temporary file name of a copy: what the copy makes, the sweep of
// leftovers removes and the scan hides must be one name.
#include "core/engine/temp_name.h"

#include <gtest/gtest.h>

#include "platform/case_fold.h"

namespace brantel {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";

// The scan folds a name's case before it asks.
bool scanHides(std::string_view name) {
  std::string lower;
  foldCase(name, &lower);
  return hiddenFromScan(lower);
}

TEST(TempNameTest, WhatIsATemporaryFileAndWhatTheScanHides) {
  const struct {
    std::string name;
    bool temp;    // the sweep of leftovers may remove it
    bool hidden;  // the scan never lists it
  } cases[] = {
      {tempFileName(), true, true},
      {".transfer-" + kHex + ".part", true, true},
      {".transfer-" + std::string(32, '0') + ".part", true, true},
      {".transfer-0123456789ABCDEF0123456789abcdef.part", false, true},  // not the program's digits
      {".transfer-" + kHex.substr(1) + ".part", false, true},            // 31 digits
      {".transfer-" + kHex + "0.part", false, true},                     // 33 digits
      {".transfer-" + kHex.substr(1) + "g.part", false, true},
      {".transfer-" + kHex + ".part.ok", false, true},  // a destination probe, renamed
      {".transfer-" + kHex + ".PART", false, true},
      {".TRANSFER-" + kHex + ".part", false, true},
      {".transfer-" + kHex, false, true},
      {".transfer-", false, true},
      {"transfer-" + kHex + ".part", false, false},
      {"a.transfer-" + kHex + ".part", false, false},
      {"report.part", false, false},
      {"state.json.part", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTempFileName(c.name), c.temp) << c.name;
    EXPECT_EQ(scanHides(c.name), c.hidden) << c.name;
  }
}

TEST(TempNameTest, EveryNameMadeIsNewAndCarriesTheInstallationsTag) {
  EXPECT_NE(tempFileName(), tempFileName());
  // The tag is the same for the same host and data folder, at every start,
  // and differs when either differs.
  const std::string tag = installationTag("pc-1", "/home/a/.config/Brantel");
  EXPECT_EQ(tag.size(), 8u);
  EXPECT_TRUE(isTempFileName(".transfer-" + tag + std::string(24, '0') + ".part"));
  EXPECT_EQ(installationTag("pc-1", "/home/a/.config/Brantel"), tag);
  EXPECT_NE(installationTag("pc-2", "/home/a/.config/Brantel"), tag);
  EXPECT_NE(installationTag("pc-1", "/home/b/.config/Brantel"), tag);
  EXPECT_NE(installationTag("pc-1/home", "/a/.config/Brantel"), tag);

  const std::string before = currentInstallationTag();
  setInstallationTag(tag);
  const std::string name = tempFileName();
  EXPECT_EQ(tagOfTempName(name), tag);
  EXPECT_NE(name.substr(18, 24), tempFileName().substr(18, 24));  // the rest is random
  setInstallationTag(before);
}

}  // namespace
}  // namespace brantel
