/*
 * Tests for CheckPaths, which reports separately on a Job's source and destination. A missing
 * field or a destination inside the source fails both sides with one message and touches nothing
 * on disk. Otherwise the source must be an existing directory, and the destination is created if
 * needed and then probed. The probe is faulted at each of its steps, and every fault must surface
 * as the target message with no probe file left. The fixture gives a fresh root with an empty "in"
 * folder and no "out" folder.
 */
#include "core/engine/check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/path.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::listNames;
using testing::Op;
using testing::TempDir;
using testing::writeFile;

// Both sides carry these exact texts when a pair is rejected as a whole.
constexpr const char* kRequired = "job name, source and destination are required";
constexpr const char* kInside = "destination cannot be inside source";

bool onWindows() { return nativePathStyle() == PathStyle::kWindows; }

class CheckPathsTest : public ::testing::Test {
 protected:
  // Only the source is made, so the tests can see whether CheckPaths creates the destination
  // itself.
  CheckPathsTest() : src_(root_.at("in")), dest_(root_.at("out")) { fs::create_directory(src_); }

  TempDir root_;
  std::string src_;
  std::string dest_;
};

TEST_F(CheckPathsTest, RejectedPairTouchesNothing) {
  struct Case {
    std::string src;
    std::string dest;
    const char* want;
  } cases[] = {
      {"", dest_, kRequired},
      {src_, "  ", kRequired},
      {src_, joinPath(src_, "sub/out"), kInside},
      {src_ + "/", src_, kInside},
  };
  for (const auto& c : cases) {
    CheckResult r = CheckPaths(Env::Default(), c.src, c.dest);
    EXPECT_FALSE(r.sourceOk) << c.src << " -> " << c.dest;
    EXPECT_FALSE(r.targetOk) << c.src << " -> " << c.dest;
    EXPECT_EQ(r.sourceMessage, c.want);
    EXPECT_EQ(r.targetMessage, c.want);
  }
  // The root still lists only "in", so no rejected pair created a destination.
  EXPECT_EQ(listNames(root_.path()), std::vector<std::string>{"in"});
  EXPECT_TRUE(listNames(src_).empty());
}

TEST_F(CheckPathsTest, EmptySourceAndMissingDestinationPass) {
  const std::string dest = joinPath(dest_, "a/b");
  // Spaces around the source are trimmed. The nested destination "a/b" does not exist yet and is
  // created whole.
  CheckResult r = CheckPaths(Env::Default(), " " + src_ + " ", dest);
  EXPECT_TRUE(r.sourceOk) << r.sourceMessage;
  EXPECT_EQ(r.sourceMessage, "");
  EXPECT_TRUE(r.targetOk) << r.targetMessage;
  EXPECT_EQ(r.targetMessage, "");
  ASSERT_TRUE(fs::is_directory(dest));
  // The destination is left empty, so the probe file was removed.
  EXPECT_TRUE(listNames(dest).empty());
  if (!onWindows()) {
    // The created folder must carry mode 0755 exactly.
    EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0755));
  }
}

// A plain file, a pipe and a missing path each fail only the source, while the destination probe
// still runs and passes.
TEST_F(CheckPathsTest, SourceResultStandsApartFromTheDestination) {
  const std::string file = root_.at("file.txt");
  writeFile(file, "x");
  CheckResult r = CheckPaths(Env::Default(), file, dest_);
  EXPECT_FALSE(r.sourceOk);
  EXPECT_EQ(r.sourceMessage, "not a directory");
  EXPECT_TRUE(r.targetOk) << r.targetMessage;

  if (nativePathStyle() == PathStyle::kPosix) {
    // A pipe given as the source folder is refused, never waited on.
    const std::string fifo = root_.at("fifo");
    ASSERT_TRUE(testing::makePipe(fifo));
    r = CheckPaths(Env::Default(), fifo, dest_);
    EXPECT_FALSE(r.sourceOk);
    EXPECT_EQ(r.sourceMessage, "not a directory");
  }

  r = CheckPaths(Env::Default(), root_.at("missing"), dest_);
  EXPECT_FALSE(r.sourceOk);
  // A missing source is named in its message, so the user can see which path is wrong.
  EXPECT_NE(r.sourceMessage.find(root_.at("missing")), std::string::npos) << r.sourceMessage;
  EXPECT_TRUE(r.targetOk) << r.targetMessage;
  EXPECT_TRUE(listNames(dest_).empty());
}

TEST_F(CheckPathsTest, EveryDestinationFailureIsReportedAndNoProbeStays) {
  writeFile(joinPath(src_, "a.txt"), "x");
  // Each step of the destination check is failed once in turn. The source still holds a file and
  // must pass every time.
  const Op ops[] = {Op::kMkdir, Op::kCreate, Op::kWrite, Op::kClose, Op::kRename};
  for (Op op : ops) {
    FaultEnv env;
    env.failAt(op, 1, "injected fault");
    CheckResult r = CheckPaths(&env, src_, dest_);
    EXPECT_TRUE(r.sourceOk) << static_cast<int>(op) << ": " << r.sourceMessage;
    EXPECT_FALSE(r.targetOk) << static_cast<int>(op);
    EXPECT_EQ(r.targetMessage, "injected fault") << static_cast<int>(op);
    EXPECT_TRUE(listNames(dest_).empty()) << static_cast<int>(op);
  }
}

TEST_F(CheckPathsTest, ReadOnlyDestinationFailsOnlyTheDestinationTest) {
  if (onWindows()) GTEST_SKIP() << "a read-only folder attribute does not stop creates on Windows";
  // The test returns early when the helper reports that folder modes are not enforced here.
  if (!testing::continueWhereModesHold(root_.path())) return;
  fs::create_directory(dest_);
  // The folder is read-only, so the probe's create must fail with the system's denial. The source
  // result stays unaffected.
  fs::permissions(dest_, fs::perms(0555));
  CheckResult r = CheckPaths(Env::Default(), src_, dest_);
  EXPECT_TRUE(r.sourceOk) << r.sourceMessage;
  EXPECT_FALSE(r.targetOk);
  EXPECT_NE(r.targetMessage.find("Permission denied"), std::string::npos) << r.targetMessage;
  EXPECT_TRUE(listNames(dest_).empty());
}

}  // namespace
}  // namespace brantel
