/*
 * Tests `collect` and `matches`. `collect` fills a `FileMap` keyed by the joined path with a
 * `Stamp` of size and Unix-nanosecond modification time. It filters by recursion, by fixed
 * temporary-name affixes and by the job's extension list, and neither lists nor enters links below
 * the source. A subfolder that cannot be listed goes into the unreadable list while the rest is
 * still collected. `CollectTest` writes files under a temporary source, and `scan` turns the
 * result into source-relative "/" paths so expectations read the same on every platform.
 */
#include "core/engine/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/path.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::Op;
using testing::TempDir;
using testing::writeFile;

bool onWindows() { return nativePathStyle() == PathStyle::kWindows; }

class CollectTest : public ::testing::Test {
 protected:
  // Only the source is read by `collect` in these tests, so the destination is a placeholder and
  // collision handling plays no part.
  CollectTest() {
    job_.Name = "scan";
    job_.Source = src_.path();
    job_.Destination = "unused";
    job_.Collision = Collision::kRename;
  }

  // Writes rel (a path with "/") under the source, through the Env so that
  // UTF-8 names come out right on Windows too.
  std::string put(const std::string& rel, const std::string& content = "x") {
    // Parent folders are created first, so nested names like "sub/deeper/low.txt" work; the full
    // native path is returned for tests that set times or use it as a source.
    std::string p = joinPath(src_.path(), rel);
    Env* env = Env::Default();
    EXPECT_TRUE(env->createDirs(dirName(p), 0755).ok()) << p;
    EXPECT_TRUE(env->writeFileSynced(p, WriteMode::kTruncate, 0644, content).ok()) << p;
    return p;
  }

  // The listing as paths relative to the source, with "/".
  std::map<std::string, Stamp> scan(Env* env = Env::Default()) {
    // `collect` replaces whatever the map held (see `EmptyFolderGivesEmptyMap`), so a fresh map
    // here only keeps the helper simple.
    FileMap files;
    Status s = collect(env, job_, &files, &unreadable_);
    EXPECT_TRUE(s.ok()) << s.message();
    std::map<std::string, Stamp> rel;
    for (const auto& [path, stamp] : files) {
      std::string r;
      EXPECT_TRUE(relativePath(src_.path(), path, &r)) << path;
      // Keys must be exactly `joinPath(source, relative)`, with no other normalisation, because
      // callers look entries up by that joined form.
      EXPECT_EQ(path, joinPath(src_.path(), r)) << "key is not the joined path";
      // Windows separators are turned into "/" so one expected list serves every platform.
      std::replace(r.begin(), r.end(), '\\', '/');
      rel[r] = stamp;
    }
    return rel;
  }

  std::vector<std::string> names(Env* env = Env::Default()) {
    std::vector<std::string> out;
    // `std::map` keeps byte order, so expected lists are written sorted, e.g. "$~a" before
    // ".hidden" before "a~$b".
    for (const auto& [rel, stamp] : scan(env)) out.push_back(rel);
    return out;
  }

  TempDir src_;
  std::vector<Unreadable> unreadable_;
  Job job_;
};

using Names = std::vector<std::string>;

TEST_F(CollectTest, EmptyFolderGivesEmptyMap) {
  // A stale entry shows the map is cleared, not merged into, when the folder is empty.
  FileMap files{{"stale", Stamp{}}};
  ASSERT_TRUE(collect(Env::Default(), job_, &files, &unreadable_).ok());
  EXPECT_TRUE(files.empty());
}

TEST_F(CollectTest, StampHoldsSizeAndModificationTime) {
  std::string p = put("a.txt", "12345");
  // Whole seconds: the Windows C library sets file times to the second.
  auto t = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                    std::chrono::hours(3));
  fs::last_write_time(p, t);
  // The expected Stamp time is the same instant converted through `file_clock::to_sys` into
  // nanoseconds since the Unix epoch.
  const int64_t unixNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::file_clock::to_sys(t).time_since_epoch())
                             .count();
  auto got = scan();
  ASSERT_EQ(got.count("a.txt"), 1u);
  Stamp want;
  want.Bytes = 5;
  want.Modified = unixNs;
  EXPECT_EQ(got["a.txt"], want);
}

TEST_F(CollectTest, SubfoldersOnlyWhenRecursive) {
  put("top.txt");
  put("sub/mid.txt");
  put("sub/deeper/low.txt");
  // Folders with no files add no entries, even when recursive.
  fs::create_directories(joinPath(src_.path(), "empty/dir"));

  job_.Recursive = false;
  EXPECT_EQ(names(), (Names{"top.txt"}));
  job_.Recursive = true;
  EXPECT_EQ(names(), (Names{"sub/deeper/low.txt", "sub/mid.txt", "top.txt"}));
}

TEST_F(CollectTest, FixedNameFiltersUseTheWholeLowerCasedAffix) {
  job_.Recursive = true;
  // Excluded: names starting with "~$" or ".transfer-", and names ending in ".crdownload", ".tmp",
  // ".download", ".part" or ".partial", compared lower-cased. Kept: the affix elsewhere in the
  // name ("notes.tmp.txt", "a~$b"), with more after it ("x.part1"), or without its dot ("tmp",
  // "part").
  for (const char* n :
       {"~$budget.xlsx", "movie.crdownload", "data.TMP", ".transfer-0123.part", ".TRANSFER-x",
        "song.download", "x.PART", "y.Partial", "sub/a.part", "report.partial.pdf", "x.part1",
        "tmp", "part", "$~a", "a~$b", "notes.tmp.txt", ".hidden"}) {
    put(n);
  }
  EXPECT_EQ(names(), (Names{"$~a", ".hidden", "a~$b", "notes.tmp.txt", "part", "report.partial.pdf",
                            "tmp", "x.part1"}));
}

TEST_F(CollectTest, ExtensionListComparesTheLastExtensionWithoutCase) {
  for (const char* n : {"a.PDF", "b.png", "c.jpg", "README", "backup.tar.gz", "dir.pdf/inner.txt",
                        "sub/d.pdf", "Ş.ÇİZ"}) {
    put(n);
  }
  job_.Recursive = true;
  // Entries are trimmed of spaces and compared without case, so ".PNG" matches "b.png".
  job_.Extensions = ".pdf, .PNG";
  EXPECT_EQ(names(), (Names{"a.PDF", "b.png", "sub/d.pdf"}));
  // The empty entry after the comma matches files with no extension, so "README" joins the PDFs.
  job_.Extensions = ".pdf,";
  EXPECT_EQ(names(), (Names{"README", "a.PDF", "sub/d.pdf"}));
  // Only the last extension counts: ".gz" matches "backup.tar.gz", while ".tar.gz" can never
  // match.
  job_.Extensions = " .gz ,.tar.gz";
  EXPECT_EQ(names(), (Names{"backup.tar.gz"}));
  // Case folding here goes beyond ASCII, so the lower-cased entry matches the upper-case name.
  job_.Extensions = ".çiz";
  EXPECT_EQ(names(), (Names{"Ş.ÇİZ"}));
}

TEST(MatchesTest, UsesTheExtensionOfTheLastElement) {
  struct Case {
    const char* list;
    const char* path;
    bool want;
  };
  const std::string sep(1, pathSeparator());
  const Case cases[] = {
      {"", "a", true},
      {".pdf", "report.PDF", true},
      {".PDF", "report.pdf", true},
      {".gz", "backup.tar.gz", true},
      {".tar.gz", "backup.tar.gz", false},
      {".pdf", "report.pdf.bak", false},
      {".pdf,", "README", true},
      {".pdf,", "x.txt", false},
      {".pdf", "x.pdf.", false},
      {".", "x.", true},
  };
  for (const auto& c : cases) {
    Job j;
    j.Extensions = c.list;
    EXPECT_EQ(matches(j, c.path), c.want) << c.list << " / " << c.path;
  }
  Job j;
  // A list of just "," holds only the empty entry, matching files without extension.
  j.Extensions = ",";
  // A dot in a folder name is no extension of the file below it.
  EXPECT_TRUE(matches(j, "in.box" + sep + "README"));
  j.Extensions = ".box";
  EXPECT_FALSE(matches(j, "in.box" + sep + "README"));
}

TEST_F(CollectTest, LinksAreNeverListedOrEntered) {
  if (onWindows()) GTEST_SKIP() << "symbolic links need privileges on Windows";
  TempDir outside;
  writeFile(joinPath(outside.path(), "secret.txt"), "s");
  writeFile(joinPath(outside.path(), "inner/deep.txt"), "d");
  put("real.txt");
  fs::create_symlink(joinPath(outside.path(), "secret.txt"),
                     joinPath(src_.path(), "file-link.txt"));
  fs::create_directory_symlink(joinPath(outside.path(), "inner"),
                               joinPath(src_.path(), "dir-link"));
  fs::create_symlink(joinPath(outside.path(), "gone"), joinPath(src_.path(), "dangling.txt"));
  job_.Recursive = true;
  EXPECT_EQ(names(), (Names{"real.txt"}));
}

TEST_F(CollectTest, NameThatIsNotUtf8IsListed) {
  if (onWindows()) GTEST_SKIP() << "Windows names are always Unicode";
  // The name's bytes are not valid UTF-8; it must come back with exactly the same bytes and its
  // size.
  const std::string odd = "caf\xE9-\xFF\xC3.txt";
  put(odd, "abc");
  auto got = scan();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, odd);
  EXPECT_EQ(got.begin()->second.Bytes, 3);
}

TEST_F(CollectTest, RootMustBeAFolderAndMayBeALinkToOne) {
  FileMap files;
  job_.Source = joinPath(src_.path(), "missing");
  Status s = collect(Env::Default(), job_, &files, &unreadable_);
  // A missing source is reported as not-found, unlike other failures, which only need to be
  // non-ok.
  EXPECT_TRUE(s.isNotFound()) << s.message();

  job_.Source = put("file.txt");
  s = collect(Env::Default(), job_, &files, &unreadable_);
  EXPECT_FALSE(s.ok());

  if (!onWindows()) {
    // A pipe given as the source is refused, never waited on.
    const std::string fifo = joinPath(src_.path(), "fifo");
    // A pipe as source must fail at once; opening it for reading could block waiting for a writer.
    ASSERT_TRUE(testing::makePipe(fifo));
    job_.Source = fifo;
    EXPECT_FALSE(collect(Env::Default(), job_, &files, &unreadable_).ok());

    // The source folder itself may be a link (as a mounted share is) ...
    TempDir real;
    writeFile(joinPath(real.path(), "in-real.txt"), "x");
    // This link points back at its own folder; following it would loop, so it also tests that
    // nested links are skipped.
    fs::create_directory_symlink(real.path(), joinPath(real.path(), "loop"));
    std::string link = joinPath(src_.path(), "link");
    fs::create_directory_symlink(real.path(), link);
    job_.Source = link;
    job_.Recursive = true;
    ASSERT_TRUE(collect(Env::Default(), job_, &files, &unreadable_).ok());
    // ... but a link below it is not followed.
    ASSERT_EQ(files.size(), 1u);
    // The key keeps the source path as given, through the link, rather than the resolved real
    // folder.
    EXPECT_EQ(files.begin()->first, joinPath(link, "in-real.txt"));
  }
}

TEST_F(CollectTest, AnUnreadableOrVanishedSubfolderLeavesTheRestListed) {
  put("a.txt");
  put("sub/b.txt");
  put("gone/c.txt");
  const std::string sub = joinPath(src_.path(), "sub");
  const std::string gone = joinPath(src_.path(), "gone");
  FaultEnv env;
  // The listing of "sub" always fails; without recursion it is never listed, so nothing is
  // reported unreadable.
  env.failAlways(Op::kList, "permission denied", [&](const std::string& d) { return d == sub; });

  FileMap files;
  job_.Recursive = false;
  EXPECT_TRUE(collect(&env, job_, &files, &unreadable_).ok());
  EXPECT_TRUE(unreadable_.empty());

  // A subfolder removed while the scan runs is simply absent.
  class VanishingEnv : public FaultEnv {
   public:
    std::string gone;
    Status listDir(const std::string& dir, const std::function<bool(const std::string&)>& want,
                   std::vector<DirEntry>* out) override {
      // A folder gone mid-scan answers not-found, which `collect` treats as absent rather than
      // unreadable.
      if (dir == gone) return Status::NotFound("open " + dir + ": no such file or directory");
      return FaultEnv::listDir(dir, want, out);
    }
  } vanishing;
  vanishing.gone = gone;
  vanishing.failAlways(Op::kList, "permission denied",
                       [&](const std::string& d) { return d == sub; });
  job_.Recursive = true;
  ASSERT_TRUE(collect(&vanishing, job_, &files, &unreadable_).ok());
  EXPECT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.count(joinPath(src_.path(), "a.txt")));
  // Only the refused folder is recorded, with its message; "gone" is silent and "a.txt" is still
  // listed.
  EXPECT_EQ(unreadable_, (std::vector<Unreadable>{{sub, "permission denied"}}));
}

// Filtered names must cost no look-up of their details.
TEST_F(CollectTest, AsksDetailsOnlyForWantedFiles) {
  put("a.pdf");
  put("b.txt");
  put("c.tmp");
  job_.Extensions = ".pdf";
  class CountingEnv : public EnvWrapper {
   public:
    CountingEnv() : EnvWrapper(Env::Default()) {}
    Status listDir(const std::string& dir, const std::function<bool(const std::string&)>& wantInfo,
                   std::vector<DirEntry>* out) override {
      // Records each name for which `listDir` is asked to fetch details, so the test can see which
      // files got a look-up.
      auto counted = [&](const std::string& name) {
        bool want = wantInfo(name);
        if (want) wanted.push_back(name);
        return want;
      };
      return EnvWrapper::listDir(dir, counted, out);
    }
    std::vector<std::string> wanted;
  } env;
  EXPECT_EQ(names(&env), (Names{"a.pdf"}));
  // "b.txt" (extension) and "c.tmp" (fixed filter) are rejected by name before any look-up of
  // their details.
  EXPECT_EQ(env.wanted, (Names{"a.pdf"}));
}

}  // namespace
}  // namespace brantel
