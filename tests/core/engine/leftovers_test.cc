// Temporary files of copies that an earlier run left behind are removed at
// start; nothing else is, and nothing a copy of this run is still writing.
#include "core/engine/leftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/manager.h"
#include "platform/path.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace brantel {
namespace {

using testing::TempDir;

const std::string kHex = "0123456789abcdef0123456789abcdef";

void setAge(const std::string& path, std::chrono::system_clock::time_point t) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(LeftoversTest, RemovesOldPartsAtEveryDepthAndNothingElse) {
  TempDir dir;
  const auto start = std::chrono::system_clock::now();
  const auto before = start - std::chrono::hours(2);
  const std::string part = ".transfer-" + kHex + ".part";
  fs::create_directories(dir.at("out/a/b"));
  const std::string folderPart = ".transfer-" + std::string(32, 'd') + ".part";
  fs::create_directories(dir.at("out/" + folderPart));  // a folder of that name stays
  fs::create_directories(dir.at("elsewhere"));
  const struct {
    std::string rel;
    bool old;
    bool removed;
  } files[] = {
      {"out/" + part, true, true},
      {"out/a/b/" + part, true, true},
      {"out/a/.transfer-" + std::string(32, 'f') + ".part", true, true},
      {"out/a/.transfer-" + std::string(32, 'e') + ".part", false, false},  // being written now
      {"out/a/report.pdf", true, false},
      {"out/a/.transfer-" + kHex + ".part.ok", true, false},
      {"out/a/b/report.part", true, false},
      {"elsewhere/" + part, true, false},  // outside the destination
  };
  for (const auto& f : files) {
    testing::writeFile(dir.at(f.rel), "partial");
    setAge(dir.at(f.rel), f.old ? before - std::chrono::hours(1) : start + std::chrono::seconds(5));
  }
  // A link below the destination is not followed.
  std::error_code ec;
  fs::create_directory_symlink(dir.at("elsewhere"), dir.at("out/a/link"), ec);

  EXPECT_EQ(removeLeftoverParts(Env::Default(), dir.at("out"), unixNanos(start)), 3);
  for (const auto& f : files) {
    EXPECT_EQ(testing::exists(dir.at(f.rel)), !f.removed) << f.rel;
  }
  EXPECT_TRUE(fs::is_directory(dir.at("out/" + folderPart)));
  // A missing destination is nothing to clean.
  EXPECT_EQ(removeLeftoverParts(Env::Default(), dir.at("missing"), unixNanos(start)), 0);

  // Stopped before it starts: nothing is removed.
  const std::string again = dir.at("out/a/" + part);
  testing::writeFile(again, "partial");
  setAge(again, before);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(removeLeftoverParts(Env::Default(), dir.at("out"), unixNanos(start), stop.get_token()),
            0);
  EXPECT_TRUE(testing::exists(again));
}

// The worker of a Job cleans its destination before its first pass.
using LeftoversJobTest = testing::JobTest;

TEST_F(LeftoversJobTest, AJobsWorkerRemovesLeftoversWhenItStarts) {
  fs::create_directories(dir.at("dst/sub"));
  const std::string left = dir.at("dst/sub/.transfer-" + kHex + ".part");
  testing::writeFile(left, "cut off");
  setAge(left, std::chrono::system_clock::now() - std::chrono::hours(24));
  Job j = job("Clean");
  j.Existing = false;
  ASSERT_TRUE(m->SaveJob(j).ok());
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_FALSE(testing::exists(left));

  // The destination is walked once per process: a worker started again by
  // a save does not walk it again.
  testing::writeFile(left, "cut off");
  setAge(left, std::chrono::system_clock::now() - std::chrono::hours(24));
  j.ID = m->Jobs().back().ID;
  j.Name = "Clean again";
  ASSERT_TRUE(m->SaveJob(j).ok());
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(testing::exists(left));
  m->StopAll();
}

TEST(LeftoversTest, ADestinationThatCouldNotBeOpenedIsWalkedAgainLater) {
  TempDir dir;
  const std::string left = dir.at("out/.transfer-" + kHex + ".part");
  EXPECT_EQ(removeLeftoverPartsOnce(Env::Default(), dir.at("out")), 0);  // not there yet
  fs::create_directories(dir.at("out"));
  testing::writeFile(left, "cut off");
  setAge(left, std::chrono::system_clock::now() - std::chrono::hours(24));
  EXPECT_EQ(removeLeftoverPartsOnce(Env::Default(), dir.at("out")), 1);
  testing::writeFile(left, "cut off");
  setAge(left, std::chrono::system_clock::now() - std::chrono::hours(24));
  EXPECT_EQ(removeLeftoverPartsOnce(Env::Default(), dir.at("out")), 0);
  EXPECT_TRUE(testing::exists(left));
}

}  // namespace
}  // namespace brantel
