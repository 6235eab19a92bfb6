/*
 * Tests for the data-folder helpers: saveJSON's all-or-nothing replace under injected faults, the
 * owner-only mode of saved files, uid's format and freshness, how profile and userConfigDir pick a
 * folder from environment variables, and checkDataFolder's refusal of writable folders, writable
 * data files and links. The fault tests arm one failing step on a FaultEnv and then clear it, so
 * the same env must save normally afterwards. The environment tests save each variable first and
 * restore it at the end, so later tests see the process environment unchanged.
 */
#include "core/data_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

// Every step of the save is failed in turn. The target must keep its old bytes, and no leftover
// file may stay beside it. A short write reports its own message, while every other step reports
// the text FaultEnv injects.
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
    // The op's number tags each failure, so it is clear which case broke.
    SCOPED_TRACE(static_cast<int>(c.op));
    TempDir dir;
    FaultEnv env;
    std::string target = dir.at("jobs.json");
    writeFile(target, "[old]");
    env.failAt(c.op, 1);
    // The new text is longer than "[old]", so any partial write into the target would show up in
    // readFile.
    Status s = saveJSON(&env, target, "[\n  \"new and longer\"\n]");
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.want);
    EXPECT_EQ(readFile(target), "[old]");
    // Nothing left to hold the space of a full disk.
    EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{"jobs.json"});
    // With the fault cleared, a save on the same env must succeed, so the failure left no state
    // behind that blocks later saves.
    env.clear();
    ASSERT_TRUE(saveJSON(&env, target, "[]").ok());
    EXPECT_EQ(readFile(target), "[]");
    // After a good save the ".part" name is gone, which fits a rename onto the target.
    EXPECT_FALSE(testing::exists(target + ".part"));
  }
}

TEST(DataFolderTest, SavedFilesAreForTheOwnerOnly) {
  if (nativePathStyle() != PathStyle::kPosix) GTEST_SKIP() << "no POSIX modes on Windows";
  TempDir dir;
  ASSERT_TRUE(saveJSON(Env::Default(), dir.at("alerts.json"), "{}").ok());
  auto perms = std::filesystem::status(dir.at("alerts.json")).permissions();
  // Masking with perms::all drops the set-id and sticky bits, so this checks for exactly 0600: the
  // owner can read and write, and the group and others get nothing.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DataFolderTest, UidIsThirtyTwoLowercaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  // All 1000 draws must be 32 lowercase hex digits, and a set of size 1000 proves no two repeat.
  for (int i = 0; i < 1000; i++) {
    std::string id = uid();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(DataFolderTest, ProfileUsesLocalAppDataUnlessEmpty) {
  std::string saved = getEnv("LOCALAPPDATA");
  // The base is written in the native style, so joinPath yields the same text that profile()
  // builds.
  std::string base = nativePathStyle() == PathStyle::kPosix ? "/data/users/ada" : "D:\\Users\\ada";
  setEnv("LOCALAPPDATA", base);
  EXPECT_EQ(profile(), joinPath(base, "Brantel"));
  // An empty LOCALAPPDATA is treated as unset. profile() still ends in "Brantel" but comes from
  // another base.
  setEnv("LOCALAPPDATA", "");
  EXPECT_EQ(baseName(profile()), "Brantel");
  EXPECT_NE(profile(), joinPath(base, "Brantel"));
  // EXPECT failures do not abort the test, so this restore always runs.
  setEnv("LOCALAPPDATA", saved);
}

TEST(DataFolderTest, RefusesAFolderOrDataFileThatOthersCanChange) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string data = dir.at("Brantel");
  // Missing: the program makes it owner-only.
  EXPECT_TRUE(checkDataFolder(data).ok());
  ASSERT_TRUE(Env::Default()->createDirs(data, kPrivateDir).ok());
  writeFile(dataFilePath(data, DataFile::kJobs), "[]");
  writeFile(dataFilePath(data, DataFile::kActivity), "");
  // What the user's own program made passes, on every system.
  Status s = checkDataFolder(data);
  EXPECT_TRUE(s.ok()) << s.message();
  // Only the cases below need POSIX links and write bits. Windows stops after the plain pass.
  if (nativePathStyle() != PathStyle::kPosix) return;  // links and write bits: POSIX only here

  // The links in the cases point at this file outside the data folder. Its content is checked at
  // the end, so a check that wrote through a link would show.
  const std::string victim = dir.at("victim.txt");
  writeFile(victim, "mine");
  // Each case breaks one rule with make and restores it with undo. The check after undo must pass
  // again, so no case leaks into the next.
  const struct {
    const char* name;
    std::function<void()> make, undo;
    std::string want;
  } cases[] = {
      {"the folder writable by the group",
       [&] { fs::permissions(data, fs::perms::group_write, fs::perm_options::add); },
       [&] { fs::permissions(data, fs::perms::group_write, fs::perm_options::remove); },
       "data folder refused: other users may write " + data},
      {"the folder writable by others",
       [&] { fs::permissions(data, fs::perms::others_write, fs::perm_options::add); },
       [&] { fs::permissions(data, fs::perms::others_write, fs::perm_options::remove); },
       "data folder refused: other users may write " + data},
      {"a data file that is a link",
       [&] {
         fs::remove(dataFilePath(data, DataFile::kActivity));
         fs::create_symlink(victim, dataFilePath(data, DataFile::kActivity));
       },
       [&] {
         fs::remove(dataFilePath(data, DataFile::kActivity));
         writeFile(dataFilePath(data, DataFile::kActivity), "");
       },
       "data file refused: " + dataFilePath(data, DataFile::kActivity) + " is a link"},
      {"a part file that is a link",
       [&] { fs::create_symlink(victim, dataFilePath(data, DataFile::kState) + ".part"); },
       [&] { fs::remove(dataFilePath(data, DataFile::kState) + ".part"); },
       "data file refused: " + dataFilePath(data, DataFile::kState) + ".part is a link"},
      {"a data file writable by others",
       [&] {
         fs::permissions(dataFilePath(data, DataFile::kJobs), fs::perms::others_write,
                         fs::perm_options::add);
       },
       [&] {
         fs::permissions(dataFilePath(data, DataFile::kJobs), fs::perms::others_write,
                         fs::perm_options::remove);
       },
       "data file refused: other users may write " + dataFilePath(data, DataFile::kJobs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The message must match exactly, including the full path it names.
    EXPECT_EQ(checkDataFolder(data).message(), c.want);
    c.undo();
    EXPECT_TRUE(checkDataFolder(data).ok());
  }
  EXPECT_EQ(readFile(victim), "mine");
}

TEST(DataFolderTest, NoFolderIsNamedWhenNothingIsKnownAndNeverTheWorkingFolder) {
  const char* names[] = {"LOCALAPPDATA", "XDG_CONFIG_HOME", "HOME", "APPDATA"};
  std::vector<std::string> saved;
  for (const char* n : names) saved.push_back(getEnv(n));
  // The variables are set to empty rather than removed, which relies on empty counting as unset.
  for (const char* n : names) setEnv(n, "");
  // POSIX falls back to the passwd database's home folder; Windows names
  // none. Either way the name is absolute.
  const std::string p = profile();
  if (!p.empty()) {
    // Even a fallback name must never be relative, because a relative name would resolve inside
    // the working folder.
    EXPECT_TRUE(isAbsolutePath(p)) << p;
  }
  // userConfigDir is empty exactly when profile is, so neither names a folder on its own.
  EXPECT_EQ(p.empty(), userConfigDir().empty());
  // names and saved share one order, so restoring by index puts every value back.
  for (size_t i = 0; i < saved.size(); i++) setEnv(names[i], saved[i]);
}

}  // namespace
}  // namespace brantel
