// Where a copy lands when its name is taken: a new name near the old one
// that fits the file system and is free in the folder.
#include "core/engine/target_name.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/times.h"
#include "platform/path.h"
#include "platform/utf8.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::FakeClock;
using testing::TempDir;

std::regex alternativeName(const std::string& root, const std::string& stamp,
                           const std::string& ext) {
  return std::regex(root + "-" + stamp + "-[0-9a-f]{8}" + ext);
}

TEST(AlternateTest, KeepsOnlyTheLastExtensionAtTheEnd) {
  TempDir dir;
  FakeClock clock;
  const std::string stamp = compactLocalStamp(clock.now());
  struct Case {
    const char* name;
    const char* root;
    const char* ext;
  } cases[] = {
      {"report.pdf", "report", "\\.pdf"},
      {"archive.tar.gz", "archive\\.tar", "\\.gz"},
      {"README", "README", ""},
      {".profile", "", "\\.profile"},
  };
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(Env::Default()->openFolder(dir.path(), "", false, 0, &folder).ok());
  for (const auto& c : cases) {
    const std::string got = alternate(*folder, &clock, c.name);
    EXPECT_TRUE(std::regex_match(got, alternativeName(c.root, stamp, c.ext))) << got;
  }
}

TEST(AlternateTest, ShortensTheRootSoThatTheNameFits) {
  TempDir dir;
  FakeClock clock;
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(Env::Default()->openFolder(dir.path(), "", false, 0, &folder).ok());
  // 240 units of name before the extension: with the 25 of the suffix it
  // would not fit. Two-unit characters on POSIX must not be cut in half.
  const std::string longRoot = std::string(238, 'r') + "\xC3\xA9";  // ...re-acute
  for (const std::string& name : {longRoot + ".pdf", std::string(300, 'n')}) {
    const std::string got = alternate(*folder, &clock, name);
    EXPECT_LE(nameUnits(got), kMaxNameUnits) << got.size();
    std::string valid;
    replaceInvalidUtf8(got, &valid);
    EXPECT_EQ(valid, got) << "a character cut in half";
    if (name.size() < 300) {
      EXPECT_EQ(extension(got), ".pdf");
    }
    // The shortened name works: a file can be made under it.
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(folder->createFile(got, kPrivateFile, &f).ok()) << got.size();
    EXPECT_TRUE(f->close().ok());
  }
}

TEST(AlternateTest, FallsBackToAWholeUidAfterTwentyTries) {
  TempDir dir;
  FakeClock clock;
  // Both a taken name and a look-up that fails otherwise cost a try.
  for (const char* message : {"", "io error"}) {
    class TakenFolder : public Folder {
     public:
      explicit TakenFolder(bool fail) : fail_(fail) {}
      const std::string& path() const override { return path_; }
      Status stat(const std::string& name, FileInfo* info) override {
        looked++;
        return fail_ ? Status::Error("io error") : Status();
      }
      Status openRead(const std::string&, std::unique_ptr<ReadableFile>*, FileInfo*) override {
        return Status::Error("unused");
      }
      Status createFile(const std::string&, int, std::unique_ptr<WritableFile>*) override {
        return Status::Error("unused");
      }
      Status rename(const std::string&, const std::string&) override {
        return Status::Error("unused");
      }
      Status remove(const std::string&) override { return Status::Error("unused"); }
      int looked = 0;

     private:
      bool fail_;
      std::string path_ = "taken";
    } folder(*message != 0);
    const std::string got = alternate(folder, &clock, "a.txt");
    EXPECT_EQ(folder.looked, 20);
    EXPECT_TRUE(std::regex_match(std::string(baseName(got)), std::regex("a-[0-9a-f]{32}\\.txt")))
        << got;
  }
}

}  // namespace
}  // namespace brantel
