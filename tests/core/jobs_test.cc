// The Manager's Job changes: where a Job's folders really are (links to the
// source, second names for it, Jobs feeding each other never make copies nest
// or loop); what a save does to the Job's worker and its copy state; and that
// a failed write changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/engine/check.h"
#include "core/manager.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace brantel {
namespace {

using testing::listNames;
using testing::Op;
using testing::readFile;

using JobsTest = testing::JobTest;

class FoldersTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    if (!testing::linksAllowed(dir.path())) GTEST_SKIP() << "links cannot be made here";
    testing::ManagerTest::SetUp();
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

TEST_F(JobsTest, TheCopyStateFollowsTheFoldersNotTheirNames) {
  put("a.txt", "x");
  Job j = job();
  j.ID = save(j);
  passes(4);
  Stamp s;
  ASSERT_TRUE(m->oldStamp(j.ID, joinPath(src, "a.txt"), &s));

  // The same two folders under other names (links to them here; a share's
  // name in other letters or a mapped drive on Windows): the records follow
  // the names, and nothing is copied again.
  if (!testing::linksAllowed(dir.path())) GTEST_SKIP() << "links cannot be made here";
  fs::create_directory_symlink(src, dir.at("src-alias"));
  fs::create_directory_symlink(dst, dir.at("dst-alias"));
  j.Source = dir.at("src-alias");
  j.Destination = dir.at("dst-alias");
  save(j);
  ASSERT_TRUE(m->oldStamp(j.ID, joinPath(j.Source, "a.txt"), &s));
  EXPECT_EQ(s.Target, joinPath(j.Destination, "a.txt"));
  EXPECT_FALSE(m->oldStamp(j.ID, joinPath(src, "a.txt"), &s));
  passes(4);
  EXPECT_EQ(listNames(dst), std::vector<std::string>{"a.txt"});

  // Another destination folder: the state goes, and the new folder gets the
  // Job's files.
  j.Destination = dir.at("dst2");
  save(j);
  EXPECT_FALSE(m->oldStamp(j.ID, joinPath(j.Source, "a.txt"), &s));
  passes(4);
  EXPECT_EQ(readFile(dir.at("dst2/a.txt")), "x");

  // A changed Existing option discards it too.
  j.Existing = false;
  save(j);
  EXPECT_FALSE(m->oldStamp(j.ID, joinPath(j.Source, "a.txt"), &s));
  std::string state = readFile(dir.at("data/state.json"));
  EXPECT_EQ(state.find(j.ID), std::string::npos) << state;
}

TEST_F(JobsTest, ConcurrentSavesOfOneJobLeaveOneWorker) {
  Job j = job();
  j.ID = save(j);
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; i++) {
    savers.emplace_back([&, i] {
      Job x = j;
      x.Name = "name " + std::to_string(i);
      EXPECT_TRUE(m->SaveJob(x).ok());
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(m->Stats().RunningJobs, 1);
  ASSERT_TRUE(clock.waitForSleepers(1));
  put("a.txt", "x");
  passes(4);
  EXPECT_EQ(withCode("copied").size(), 1u);
  EXPECT_EQ(listNames(dst).size(), 1u);
}

TEST_F(JobsTest, DisablingStopsTheWorker) {
  Job j = job();
  j.ID = save(j);
  EXPECT_EQ(m->Stats().RunningJobs, 1);
  j.Enabled = false;
  ASSERT_TRUE(m->SaveJob(j).ok());
  EXPECT_EQ(m->Stats().RunningJobs, 0);
}

// A Job is written to its file first; a failed write leaves memory as it was.
TEST_F(JobsTest, FailedJobWritesChangeNothing) {
  env.failAlways(Op::kRename, "disk full");
  Job j = job();
  j.Enabled = false;
  EXPECT_EQ(m->SaveJob(j).message(), "disk full");
  EXPECT_TRUE(m->Jobs().empty());
  EXPECT_TRUE(m->Events().empty());

  env.clear();
  ASSERT_TRUE(m->SaveJob(j).ok());
  std::string id = m->Jobs()[0].ID;
  env.failAlways(Op::kRename, "disk full");
  EXPECT_EQ(m->DeleteJob(id).message(), "disk full");
  EXPECT_EQ(m->Jobs().size(), 1u);
}

}  // namespace
}  // namespace brantel
