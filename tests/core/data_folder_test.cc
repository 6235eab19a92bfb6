#include "core/data_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "platform/path.h"
#include "platform/system.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::FaultEnv;
using testing::Op;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(DataFolderTest, SaveReplacesTheFileOnlyWhenEveryStepSucceeded) {
  struct Case {
    Op op;
    const char* want;
  };
  const Case cases[] = {
      {Op::kCreate, "injected fault"},  {Op::kWrite, "injected fault"},
      {Op::kShortWrite, "short write"}, {Op::kSync, "injected fault"},
      {Op::kClose, "injected fault"},   {Op::kRename, "injected fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    TempDir dir;
    FaultEnv env;
    std::string target = dir.at("jobs.json");
    writeFile(target, "[old]");
    env.failAt(c.op, 1);
    Status s = saveJSON(&env, target, "[\n  \"new and longer\"\n]");
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.want);
    EXPECT_EQ(readFile(target), "[old]");
    // Nothing left to hold the space of a full disk.
    EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{"jobs.json"});
    env.clear();
    ASSERT_TRUE(saveJSON(&env, target, "[]").ok());
    EXPECT_EQ(readFile(target), "[]");
    EXPECT_FALSE(testing::exists(target + ".part"));
  }
}

TEST(DataFolderTest, SavedFilesAreForTheOwnerOnly) {
  if (nativePathStyle() != PathStyle::kPosix) GTEST_SKIP() << "no POSIX modes on Windows";
  TempDir dir;
  ASSERT_TRUE(saveJSON(Env::Default(), dir.at("alerts.json"), "{}").ok());
  auto perms = std::filesystem::status(dir.at("alerts.json")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DataFolderTest, UidIsThirtyTwoLowercaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    std::string id = uid();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(DataFolderTest, ProfileUsesLocalAppDataUnlessEmpty) {
  std::string saved = getEnv("LOCALAPPDATA");
  std::string base = nativePathStyle() == PathStyle::kPosix ? "/data/users/ada" : "D:\\Users\\ada";
  setEnv("LOCALAPPDATA", base);
  EXPECT_EQ(profile(), joinPath(base, "Brantel"));
  setEnv("LOCALAPPDATA", "");
  EXPECT_EQ(baseName(profile()), "Brantel");
  EXPECT_NE(profile(), joinPath(base, "Brantel"));
  setEnv("LOCALAPPDATA", saved);
}

}  // namespace
}  // namespace brantel
