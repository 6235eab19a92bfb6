// What the Env of this platform promises, checked against the real file
// system: the same table runs in the Linux and the Windows build.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/path.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::TempDir;

class EnvContract : public ::testing::Test {
 protected:
  Env* env = Env::Default();
  TempDir tmp;
  std::string at(const std::string& rel) { return tmp.at(rel); }
  Status write(const std::string& path, WriteMode mode, const std::string& data) {
    return env->writeFileSynced(path, mode, 0600, data);
  }
  std::string read(const std::string& path) {
    std::string out;
    EXPECT_TRUE(env->readFile(path, &out).ok()) << path;
    return out;
  }
};

TEST_F(EnvContract, WriteModes) {
  ASSERT_TRUE(write(at("f"), WriteMode::kTruncate, "first").ok());
  ASSERT_TRUE(write(at("f"), WriteMode::kTruncate, "2nd").ok());
  EXPECT_EQ(read(at("f")), "2nd");

  // Exclusive create refuses an existing file and leaves it alone.
  EXPECT_FALSE(write(at("f"), WriteMode::kExclusive, "other").ok());
  EXPECT_EQ(read(at("f")), "2nd");
  EXPECT_TRUE(write(at("g"), WriteMode::kExclusive, "new").ok());

  // Append creates a missing file and adds to an existing one.
  EXPECT_TRUE(write(at("log"), WriteMode::kAppend, "a\n").ok());
  EXPECT_TRUE(write(at("log"), WriteMode::kAppend, "b\n").ok());
  EXPECT_EQ(read(at("log")), "a\nb\n");
}

TEST_F(EnvContract, RenameReplacesInOneStep) {
  ASSERT_TRUE(write(at("new"), WriteMode::kTruncate, "new").ok());
  ASSERT_TRUE(write(at("old"), WriteMode::kTruncate, "old").ok());
  ASSERT_TRUE(env->rename(at("new"), at("old")).ok());
  EXPECT_EQ(read(at("old")), "new");
  EXPECT_FALSE(testing::exists(at("new")));
}

TEST_F(EnvContract, MissingThingsAreNotFound) {
  std::string content;
  FileInfo info;
  std::unique_ptr<WritableFile> w;
  std::unique_ptr<ReadableFile> r;
  const std::string missing = at("nope");
  const std::string underMissing = joinPath(missing, "file");
  EXPECT_TRUE(env->readFile(missing, &content).isNotFound());
  EXPECT_TRUE(env->stat(missing, &info).isNotFound());
  EXPECT_TRUE(env->stat(underMissing, &info).isNotFound());
  EXPECT_TRUE(env->newReadableFile(missing, &r).isNotFound());
  EXPECT_TRUE(env->newWritableFile(underMissing, WriteMode::kTruncate, 0600, &w).isNotFound());
  EXPECT_TRUE(env->remove(missing).isNotFound());
}

TEST_F(EnvContract, CreateDirsMakesParentsAndRefusesAFile) {
  const std::string deep = joinPath(at("a"), joinPath("b", "c"));
  ASSERT_TRUE(env->createDirs(deep, 0700).ok());
  ASSERT_TRUE(env->createDirs(deep, 0700).ok());  // existing: fine
  FileInfo info;
  ASSERT_TRUE(env->stat(deep, &info).ok());
  EXPECT_TRUE(info.isDir);

  ASSERT_TRUE(write(at("file"), WriteMode::kTruncate, "x").ok());
  EXPECT_FALSE(env->createDirs(at("file"), 0700).ok());
  EXPECT_FALSE(env->createDirs(joinPath(at("file"), "below"), 0700).ok());
}

TEST_F(EnvContract, StatAndListingTellKindsAndSizes) {
  ASSERT_TRUE(write(at("five"), WriteMode::kTruncate, "12345").ok());
  ASSERT_TRUE(env->createDirs(at("dir"), 0700).ok());
  FileInfo info;
  ASSERT_TRUE(env->stat(at("five"), &info).ok());
  EXPECT_TRUE(info.isRegular);
  EXPECT_FALSE(info.isDir);
  EXPECT_EQ(info.size, 5);
  EXPECT_GT(info.modifiedNs, 0);

  std::vector<DirEntry> entries;
  ASSERT_TRUE(env->listDir(
                     tmp.path(), [](const std::string&) { return true; }, &entries)
                  .ok());
  ASSERT_EQ(entries.size(), 2u);  // no "." or ".."
  for (const DirEntry& e : entries) {
    if (e.name == "five") {
      EXPECT_EQ(e.kind, EntryKind::kRegular);
      ASSERT_TRUE(e.hasInfo);
      EXPECT_EQ(e.info.size, 5);
    } else {
      EXPECT_EQ(e.name, "dir");
      EXPECT_EQ(e.kind, EntryKind::kDirectory);
    }
  }
  EXPECT_EQ(env->probeDir(at("five")).message(), "not a directory");
  EXPECT_TRUE(env->probeDir(at("dir")).ok());
}

TEST_F(EnvContract, StatDoesNotFollowLinks) {
  ASSERT_TRUE(write(at("target"), WriteMode::kTruncate, "x").ok());
  ASSERT_TRUE(env->createDirs(at("dir"), 0700).ok());
  std::error_code ec;
  std::filesystem::create_symlink(at("target"), at("file-link"), ec);
  if (ec) GTEST_SKIP() << "this system does not let the test make links: " << ec.message();
  std::filesystem::create_directory_symlink(at("dir"), at("dir-link"), ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* name : {"file-link", "dir-link"}) {
    FileInfo info;
    ASSERT_TRUE(env->stat(at(name), &info).ok()) << name;
    EXPECT_FALSE(info.isRegular) << name;
    EXPECT_FALSE(info.isDir) << name;
  }
  std::vector<DirEntry> entries;
  ASSERT_TRUE(env->listDir(
                     tmp.path(), [](const std::string&) { return true; }, &entries)
                  .ok());
  for (const DirEntry& e : entries) {
    if (e.name.find("link") != std::string::npos) {
      EXPECT_EQ(e.kind, EntryKind::kOther) << e.name;
    }
  }
}

}  // namespace
}  // namespace brantel
