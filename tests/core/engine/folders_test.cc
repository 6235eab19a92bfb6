// Where a Job's folders really are: links to the source, second names for
// it, and Jobs feeding each other never make copies nest or loop.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/engine/check.h"
#include "core/manager.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace brantel {
namespace {

using testing::FakeClock;
using testing::TempDir;

bool linksAllowed(const std::string& dir) {
  std::error_code ec;
  fs::create_directory_symlink(dir, joinPath(dir, "probe-link"), ec);
  fs::remove(joinPath(dir, "probe-link"));
  return !ec;
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!linksAllowed(dir.path())) GTEST_SKIP() << "links cannot be made here";
    ASSERT_TRUE(Manager::NewManager(dir.at("data"), &m, {Env::Default(), &clock}).ok());
    fs::create_directories(dir.at("in/sub"));
    fs::create_directories(dir.at("other"));
  }

  Job job(const std::string& name, const std::string& src, const std::string& dst,
          bool recursive = true) {
    Job j;
    j.Name = name;
    j.Source = src;
    j.Destination = dst;
    j.Collision = Collision::kRename;
    j.Recursive = recursive;
    return j;
  }

  TempDir dir;
  FakeClock clock;
  std::unique_ptr<Manager> m;
};

TEST_F(FoldersTest, ADestinationThatIsTheSourceUnderAnotherNameIsRefused) {
  fs::create_directory_symlink(dir.at("in/sub"), dir.at("into-source"));
  fs::create_directory_symlink(dir.at("in"), dir.at("same-as-source"));
  for (const char* dst : {"into-source", "same-as-source", "into-source/deeper"}) {
    SCOPED_TRACE(dst);
    EXPECT_EQ(m->SaveJob(job("Loop", dir.at("in"), dir.at(dst))).message(),
              "destination cannot be inside source");
    CheckResult r = CheckPaths(Env::Default(), dir.at("in"), dir.at(dst));
    EXPECT_FALSE(r.sourceOk);
    EXPECT_EQ(r.targetMessage, "destination cannot be inside source");
  }
  EXPECT_TRUE(m->Jobs().empty());
  // A link elsewhere is fine.
  fs::create_directory_symlink(dir.at("other"), dir.at("elsewhere"));
  EXPECT_TRUE(m->SaveJob(job("Fine", dir.at("in"), dir.at("elsewhere"))).ok());
}

TEST_F(FoldersTest, JobsThatWouldFeedEachOtherAreRefused) {
  ASSERT_TRUE(m->SaveJob(job("A", dir.at("in"), dir.at("other"))).ok());
  // B reads what A writes and writes into A's source: the two would copy
  // each other's copies, every name longer than the last.
  Status s = m->SaveJob(job("B", dir.at("other"), dir.at("in/sub")));
  EXPECT_EQ(s.message(), "jobs would copy into each other: B \u2192 A \u2192 B");
  EXPECT_EQ(m->Jobs().size(), 1u);
  // Not a cycle when A does not read subfolders and B writes into one.
  Job a = m->Jobs()[0];
  a.Recursive = false;
  ASSERT_TRUE(m->SaveJob(a).ok());
  EXPECT_TRUE(m->SaveJob(job("B", dir.at("other"), dir.at("in/sub"))).ok());
}

TEST_F(FoldersTest, AWorkerNeverWritesIntoItsOwnSource) {
  Job j = job("Swap", dir.at("in"), dir.at("out"));
  j.Enabled = true;
  j.Existing = true;
  testing::writeFile(dir.at("in/a.txt"), "x");
  fs::last_write_time(dir.at("in/a.txt"),
                      std::chrono::file_clock::from_sys(clock.now() - std::chrono::hours(1)));
  ASSERT_TRUE(m->SaveJob(j).ok());
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The destination, once saved, is replaced by a link into the source.
  fs::create_directory_symlink(dir.at("in/sub"), dir.at("out"));
  for (int i = 0; i < 5; i++) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
  EXPECT_EQ(testing::listNames(dir.at("in/sub")), std::vector<std::string>{});
  // The destination is at fault, not the source: the page must not say
  // that the source cannot be read.
  ASSERT_EQ(m->Issues().size(), 1u);
  EXPECT_EQ(m->Issues()[0].Code, codeName(EventCode::kTransferFailed));
  EXPECT_EQ(m->Issues()[0].Message, "destination cannot be inside source");
}

}  // namespace
}  // namespace brantel
