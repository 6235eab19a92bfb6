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
  // Writes 3 MiB of a pattern (no two nearby chunks alike) to "src" and
  // opens it for reading through the test folder; returns the bytes.
  std::string openSource(std::unique_ptr<Folder>* folder, std::unique_ptr<ReadableFile>* in) {
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4099);
    EXPECT_TRUE(write(at("src"), WriteMode::kTruncate, data).ok());
    EXPECT_TRUE(env->openFolder(tmp.path(), "", false, 0, folder).ok());
    FileInfo info;
    EXPECT_TRUE(folder->get() != nullptr && (*folder)->openRead("src", in, &info).ok());
    return data;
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

// Names that Windows rewrites when it is given a path without the long-path
// prefix: each must reach its own file, never a neighbour's or a device.
TEST_F(EnvContract, NamesAreTakenLiterally) {
  const struct {
    const char* name;
    const char* neighbour;  // a file whose bytes the name must not reach, or ""
  } cases[] = {
      {"report.", "report"}, {"notes ", "notes"}, {"both. ", "both"}, {"nul", ""},
      {"aux.txt", ""},       {"con", ""},         {"com1.log", ""},   {"trail...", "trail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.neighbour != 0) {
      ASSERT_TRUE(write(at(c.neighbour), WriteMode::kTruncate, "neighbour").ok());
    }
    const std::string content = std::string("own bytes of ") + c.name;
    ASSERT_TRUE(write(at(c.name), WriteMode::kExclusive, content).ok());
    EXPECT_EQ(read(at(c.name)), content);
    FileInfo info;
    ASSERT_TRUE(env->stat(at(c.name), &info).ok());
    EXPECT_TRUE(info.isRegular);
    EXPECT_EQ(info.size, static_cast<int64_t>(content.size()));

    // Through a folder too, as the copy reaches files.
    std::unique_ptr<Folder> folder;
    ASSERT_TRUE(env->openFolder(tmp.path(), "", false, 0, &folder).ok());
    std::unique_ptr<ReadableFile> r;
    ASSERT_TRUE(folder->openRead(c.name, &r, &info).ok());
    EXPECT_EQ(info.size, static_cast<int64_t>(content.size()));
    r.reset();  // an open source may not be renamed where files are locked

    // A rename onto such a name makes that name, not the neighbour.
    const std::string moved = std::string(c.name) + "moved";
    ASSERT_TRUE(env->rename(at(c.name), at(moved)).ok());
    ASSERT_TRUE(env->rename(at(moved), at(c.name)).ok());
    EXPECT_EQ(read(at(c.name)), content);
    if (*c.neighbour != 0) {
      EXPECT_EQ(read(at(c.neighbour)), "neighbour");
    }
  }
  std::vector<std::string> names = testing::listNames(tmp.path());
  EXPECT_EQ(names.size(), std::size(cases) + 4);  // the names and the four neighbours
  for (const auto& c : cases) EXPECT_TRUE(env->remove(at(c.name)).ok()) << c.name;
}

// The system's copy either copies or refuses without moving either
// position, so that reads and writes go on where it stopped, whatever the
// file system offers.
TEST_F(EnvContract, CopyInsideTheSystemGoesOnFromWherePlainReadsAndWritesStopped) {
  std::unique_ptr<Folder> folder;
  std::unique_ptr<ReadableFile> in;
  const std::string data = openSource(&folder, &in);
  ASSERT_NE(in, nullptr);
  std::unique_ptr<WritableFile> out;
  ASSERT_TRUE(folder->createFile("dst", 0600, &out).ok());

  char head[1000];
  size_t got = 0, put = 0;
  ASSERT_TRUE(in->read(head, sizeof head, &got).ok());
  ASSERT_TRUE(out->write(head, got, &put).ok());
  for (;;) {
    size_t copied = 0;
    Status s = out->copyFrom(*in, 1 << 20, &copied);
    if (s.isUnsupported()) {
      EXPECT_EQ(copied, 0u);
      break;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    if (copied == 0) break;
  }
  std::string rest(1 << 20, '\0');
  for (;;) {
    ASSERT_TRUE(in->read(rest.data(), rest.size(), &got).ok());
    if (got == 0) break;
    ASSERT_TRUE(out->write(rest.data(), got, &put).ok());
  }
  ASSERT_TRUE(out->close().ok());
  EXPECT_TRUE(read(at("dst")) == data);
}

// Runs of zeros read back as zeros wherever they fall; at the end of the
// file, where the file system keeps holes, they take no room.
TEST_F(EnvContract, ZerosReadBackAsZerosAndTakeNoRoomAtTheEnd) {
  constexpr size_t kRun = 8 << 20;
  const struct {
    const char* what;
    const char* steps;  // d: 4 KiB of data, z: a run of zeros
  } cases[] = {{"zeros at the start", "zd"},
               {"between data", "dzd"},
               {"at the end", "dz"},
               {"only zeros", "zz"}};
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(env->openFolder(tmp.path(), "", false, 0, &folder).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("zeros-") + c.steps;
    std::unique_ptr<WritableFile> out;
    ASSERT_TRUE(folder->createFile(name, 0600, &out).ok());
    std::string want;
    for (const char* step = c.steps; *step != 0; step++) {
      size_t put = 0;
      if (*step == 'z') {
        ASSERT_TRUE(out->writeZeros(kRun, &put).ok());
        EXPECT_EQ(put, kRun);
        want.append(kRun, '\0');
      } else {
        const std::string data(4096, 'd');
        ASSERT_TRUE(out->write(data.data(), data.size(), &put).ok());
        want += data;
      }
    }
    ASSERT_TRUE(out->sync().ok());
    ASSERT_TRUE(out->close().ok());
    EXPECT_TRUE(read(at(name)) == want);
    FileInfo info;
    ASSERT_TRUE(env->stat(at(name), &info).ok());
    EXPECT_EQ(info.size, static_cast<int64_t>(want.size()));
    if (nativePathStyle() == PathStyle::kPosix) {
      EXPECT_LT(info.allocated, int64_t{1} << 20);
    }
  }
  int64_t free = 0;
  ASSERT_TRUE(folder->freeSpace(&free).ok());
  EXPECT_GT(free, 0);
}

// A file on a local disk can be read at any offset by a second reader while
// the first reads on from its position; the copy's verification relies on it.
TEST_F(EnvContract, ALocalFileIsReadAtOffsetsBesideItsPosition) {
  std::unique_ptr<Folder> folder;
  std::unique_ptr<ReadableFile> in;
  const std::string data = openSource(&folder, &in);
  ASSERT_NE(in, nullptr);
  if (nativePathStyle() == PathStyle::kWindows) {
    EXPECT_FALSE(in->local());  // not asked of the system there: read once
    return;
  }
  ASSERT_TRUE(in->local()) << "the test folder should be on a local disk";

  std::string head(1000, '\0'), part(5000, '\0');
  size_t got = 0;
  ASSERT_TRUE(in->read(head.data(), head.size(), &got).ok());
  ASSERT_EQ(got, head.size());
  for (int64_t offset : {int64_t{0}, int64_t{1} << 20, static_cast<int64_t>(data.size()) - 10}) {
    SCOPED_TRACE(offset);
    ASSERT_TRUE(in->readAt(offset, part.data(), part.size(), &got).ok());
    EXPECT_EQ(part.substr(0, got), data.substr(static_cast<size_t>(offset), part.size()));
  }
  ASSERT_TRUE(in->readAt(static_cast<int64_t>(data.size()), part.data(), part.size(), &got).ok());
  EXPECT_EQ(got, 0u);
  // The position stayed where the plain read left it.
  ASSERT_TRUE(in->read(head.data(), head.size(), &got).ok());
  EXPECT_EQ(head.substr(0, got), data.substr(1000, 1000));
}

// A folder whose look-up fails for another reason than its absence is not
// made, nor are its parents looked for: a share root, or a share that does
// not answer, is where climbing ends.
TEST_F(EnvContract, CreateDirsStopsAtRootsAndOnErrors) {
  const std::string root = nativePathStyle() == PathStyle::kWindows ? "C:\\" : "/";
  EXPECT_TRUE(env->createDirs(root, 0755).ok());
  if (nativePathStyle() == PathStyle::kWindows) {
    for (const char* share :
         {"\\\\brantel-no-such-host\\share", "\\\\brantel-no-such-host\\share\\in",
          "\\\\?\\UNC\\brantel-no-such-host\\share\\in"}) {
      EXPECT_FALSE(env->createDirs(share, 0755).ok()) << share;
    }
  }
  // Below a file: the look-up fails with "not a directory", never "missing".
  ASSERT_TRUE(write(at("file"), WriteMode::kTruncate, "x").ok());
  EXPECT_FALSE(env->createDirs(joinPath(at("file"), joinPath("a", "b")), 0700).ok());
  EXPECT_FALSE(testing::exists(joinPath(at("file"), "a")));
}

// Virus scanners and sync clients hold new and replaced files for a moment;
// a rename onto or from such a file waits for them rather than failing.
TEST_F(EnvContract, RenameWaitsForAFileHeldForAMoment) {
  ASSERT_TRUE(write(at("new"), WriteMode::kTruncate, "new").ok());
  ASSERT_TRUE(write(at("old"), WriteMode::kTruncate, "old").ok());
  if (!testing::holdFile(at("old"), std::chrono::milliseconds(300))) {
    GTEST_SKIP() << "no program here can keep a file from being replaced";
  }
  Status s = env->rename(at("new"), at("old"));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(read(at("old")), "new");

  ASSERT_TRUE(write(at("again"), WriteMode::kTruncate, "again").ok());
  ASSERT_TRUE(testing::holdFile(at("again"), std::chrono::milliseconds(300)));
  s = env->rename(at("again"), at("old"));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(read(at("old")), "again");

  // Held for longer than the retries last: the rename fails and both files stay.
  ASSERT_TRUE(write(at("late"), WriteMode::kTruncate, "late").ok());
  ASSERT_TRUE(testing::holdFile(at("old"), std::chrono::milliseconds(2500)));
  EXPECT_FALSE(env->rename(at("late"), at("old")).ok());
  EXPECT_EQ(read(at("late")), "late");
  EXPECT_EQ(read(at("old")), "again");
  // Once it is let go, a later rename goes through.
  for (int i = 0; i < 10 && testing::exists(at("late")); i++) {
    env->rename(at("late"), at("old")).ignore();
  }
  EXPECT_EQ(read(at("old")), "late");
}

// A folder made owner-only keeps every other account out, whatever the
// folder it is made in would pass on.
TEST_F(EnvContract, OwnerOnlyFoldersKeepOthersOut) {
  const std::string dir = joinPath(at("private"), "data");
  ASSERT_TRUE(env->createDirs(dir, 0700).ok());
  const std::string shared = at("shared");
  ASSERT_TRUE(env->createDirs(shared, 0755).ok());
  const std::string rules = testing::accessRules(dir);
  if (rules.empty()) {
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    return;
  }
  // Full access for two accounts (the user and the system), passed on to
  // files and folders made inside, and nothing inherited from the folder it
  // was made in (Windows also marks the list protected, "D:P"; Wine does not
  // keep that mark).
  ASSERT_EQ(rules.rfind("D:", 0), 0u) << rules;
  EXPECT_NE(rules.find("(A;OICI;FA;;;SY)"), std::string::npos) << rules;
  size_t aces = 0;
  for (size_t i = rules.find('('); i != std::string::npos; i = rules.find('(', i + 1)) aces++;
  EXPECT_EQ(aces, 2u) << rules;
  EXPECT_EQ(rules.find("ID;"), std::string::npos) << "nothing inherited: " << rules;
  EXPECT_NE(testing::accessRules(shared), rules) << "shared folders keep what they inherit";
}

}  // namespace
}  // namespace brantel
