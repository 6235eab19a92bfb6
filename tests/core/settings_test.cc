// The Manager's settings: each is written to its file first, and a failed
// write leaves memory as it was.
#include <gtest/gtest.h>

#include "core/manager.h"
#include "tests/support/fixtures.h"

namespace brantel {
namespace {

using testing::Op;

using SettingsTest = testing::ManagerTest;

TEST_F(SettingsTest, FailedSettingWritesChangeNothing) {
  env.failAlways(Op::kRename, "disk full");
  EXPECT_EQ(m->SaveLanguage("de").message(), "disk full");
  EXPECT_EQ(m->Language(), "tr");
  AlertSettings a;
  a.CooldownMinutes = 30;
  EXPECT_EQ(m->SaveAlerts(a).message(), "disk full");
  EXPECT_EQ(m->AlertSettings().CooldownMinutes, 5);
  EXPECT_TRUE(m->Events().empty());
}

}  // namespace
}  // namespace brantel
