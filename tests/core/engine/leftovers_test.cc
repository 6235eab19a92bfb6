// Temporary files of copies that nobody will finish are removed: this
// installation's from an earlier run, and anyone's a day old. A copy that
// another machine is still making into a shared destination is left alone,
// and what could not be removed is tried again while the worker runs.
#include "core/engine/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/engine/temp_name.h"
#include "core/manager.h"
#include "platform/path.h"
#include "platform/system.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace brantel {
namespace {

using testing::FakeClock;
using testing::FaultEnv;
using testing::Op;
using testing::TempDir;

const std::string kOurs = "0a0b0c0d";
const std::string kTheirs = "9f8e7d6c";

std::string part(const std::string& tag, char fill = '0') {
  return ".transfer-" + tag + std::string(24, fill) + ".part";
}

void setAge(const std::string& path, std::chrono::system_clock::time_point t) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

TEST(LeftoversTest, RemovesOnlyAbandonedPartsAtEveryDepth) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const auto start = now - 1h;  // this process started an hour ago
  const SweepRules rules{kOurs, unixNanos(start), unixNanos(now)};
  fs::create_directories(dir.at("out/a/b"));
  fs::create_directories(dir.at("out/" + part(kOurs, 'd')));  // a folder of that name stays
  fs::create_directories(dir.at("elsewhere"));
  const struct {
    std::string rel;
    std::chrono::system_clock::time_point modified;
    bool removed;
    bool kept;  // listed to be looked at again
  } files[] = {
      {"out/" + part(kOurs), start - 1s, true, false},  // ours, from an earlier run
      {"out/a/b/" + part(kOurs, '1'), start - 2h, true, false},
      {"out/a/" + part(kOurs, '2'), start + 5s, false, true},        // ours, being written now
      {"out/a/" + part(kTheirs), now - 23h, false, true},            // another machine's copy
      {"out/a/b/" + part(kTheirs, '1'), now - 24h, true, false},     // theirs, a day unchanged
      {"out/a/" + part(kTheirs, '2'), now - 24h + 1s, false, true},  // not quite a day
      {"out/a/report.pdf", start - 48h, false, false},
      {"out/a/" + part(kOurs, '3') + ".ok", start - 48h, false, false},
      {"out/a/b/report.part", start - 48h, false, false},
      {"elsewhere/" + part(kOurs, '4'), start - 48h, false, false},  // outside the destination
  };
  for (const auto& f : files) {
    testing::writeFile(dir.at(f.rel), "partial");
    setAge(dir.at(f.rel), f.modified);
  }
  // A link below the destination is not followed.
  std::error_code ec;
  fs::create_directory_symlink(dir.at("elsewhere"), dir.at("out/a/link"), ec);

  SweepResult r = sweepLeftovers(Env::Default(), dir.at("out"), rules);
  EXPECT_EQ(r.removed, 3);
  EXPECT_TRUE(r.whole);
  std::vector<std::string> kept, wantKept;
  for (const Leftover& l : r.kept) kept.push_back(joinPath(joinPath("out", l.folder), l.name));
  for (const auto& f : files) {
    EXPECT_EQ(testing::exists(dir.at(f.rel)), !f.removed) << f.rel;
    if (f.kept) wantKept.push_back(joinPath(dirName(f.rel), std::string(baseName(f.rel))));
  }
  std::sort(kept.begin(), kept.end());
  std::sort(wantKept.begin(), wantKept.end());
  EXPECT_EQ(kept, wantKept);
  EXPECT_TRUE(fs::is_directory(dir.at("out/" + part(kOurs, 'd'))));
  // A missing destination is nothing to clean, and no whole walk.
  r = sweepLeftovers(Env::Default(), dir.at("missing"), rules);
  EXPECT_EQ(r.removed, 0);
  EXPECT_FALSE(r.whole);

  // Stopped before it starts: nothing is removed.
  const std::string again = dir.at("out/a/" + part(kOurs));
  testing::writeFile(again, "partial");
  setAge(again, start - 1h);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(sweepLeftovers(Env::Default(), dir.at("out"), rules, stop.get_token()).removed, 0);
  EXPECT_TRUE(testing::exists(again));
}

TEST(LeftoversTest, WhatWasKeptIsLookedAtAgainEveryFewMinutesUntilItIsGone) {
  TempDir dir;
  FakeClock clock(std::chrono::system_clock::now());
  FaultEnv env;
  const std::string saved = currentInstallationTag();
  setInstallationTag(kOurs);
  fs::create_directories(dir.at("out/sub"));
  // Ours from an earlier run, held open (its removal refused once); and
  // another machine's copy in progress.
  const std::string held = dir.at("out/sub/" + part(kOurs));
  const std::string theirs = dir.at("out/" + part(kTheirs));
  testing::writeFile(held, "cut off");
  setAge(held,
         std::chrono::system_clock::time_point(std::chrono::nanoseconds(processStartNanos())) - 1h);
  testing::writeFile(theirs, "in progress");
  setAge(theirs, clock.now() - 1h);
  env.failAt(Op::kRemove, 1, "in use", [](const std::string& p) { return p.ends_with(".part"); });

  LeftoverSweep sweep(&env, &clock, dir.at("out"));
  EXPECT_EQ(sweep.start({}), 0);
  EXPECT_EQ(sweep.kept(), 2u);
  clock.advance(LeftoverSweep::kRetryPeriod - 1s);
  EXPECT_EQ(sweep.retryIfDue(), 0);  // not yet due
  EXPECT_TRUE(testing::exists(held));
  clock.advance(1s);
  EXPECT_EQ(sweep.retryIfDue(), 1);
  EXPECT_FALSE(testing::exists(held));
  EXPECT_EQ(sweep.kept(), 1u);

  // The other machine's copy goes once it has not changed for a day, counted
  // from its last change.
  clock.advance(22h);
  EXPECT_EQ(sweep.retryIfDue(), 0);
  setAge(theirs, clock.now());  // still being written
  clock.advance(23h);
  EXPECT_EQ(sweep.retryIfDue(), 0);
  EXPECT_TRUE(testing::exists(theirs));
  clock.advance(1h);
  EXPECT_EQ(sweep.retryIfDue(), 1);
  EXPECT_FALSE(testing::exists(theirs));
  EXPECT_EQ(sweep.kept(), 0u);
  setInstallationTag(saved);
}

TEST(LeftoversTest, ADestinationWalkedWholeIsNotWalkedAgainUnlessItKeptFiles) {
  TempDir dir;
  FakeClock clock(std::chrono::system_clock::now());
  const std::string saved = currentInstallationTag();
  setInstallationTag(kOurs);
  const std::string left = dir.at("out/" + part(kOurs));
  const auto old = clock.now() - 48h;
  EXPECT_EQ(LeftoverSweep(Env::Default(), &clock, dir.at("out")).start({}), 0);  // not there yet
  fs::create_directories(dir.at("out"));
  testing::writeFile(left, "cut off");
  setAge(left, old);
  EXPECT_EQ(LeftoverSweep(Env::Default(), &clock, dir.at("out")).start({}), 1);
  testing::writeFile(left, "cut off");
  setAge(left, old);
  EXPECT_EQ(LeftoverSweep(Env::Default(), &clock, dir.at("out")).start({}), 0);
  EXPECT_TRUE(testing::exists(left));

  // A walk that kept a file is made again by the next start.
  const std::string theirs = dir.at("other/" + part(kTheirs));
  fs::create_directories(dir.at("other"));
  testing::writeFile(theirs, "in progress");
  EXPECT_EQ(LeftoverSweep(Env::Default(), &clock, dir.at("other")).start({}), 0);
  setAge(theirs, old);
  EXPECT_EQ(LeftoverSweep(Env::Default(), &clock, dir.at("other")).start({}), 1);
  setInstallationTag(saved);
}

// The worker of a Job cleans its destination before its first pass, and
// again while it runs.
using LeftoversJobTest = testing::JobTest;

TEST_F(LeftoversJobTest, AJobsWorkerRemovesItsInstallationsLeftoversAndRetriesWhileItRuns) {
  fs::create_directories(dir.at("dst/sub"));
  // The Manager tags this installation's names with its own tag.
  const std::string tag = currentInstallationTag();
  EXPECT_EQ(tag, installationTag(hostName(), dataDir()));
  const std::string left = dir.at("dst/sub/" + part(tag));
  const std::string held = dir.at("dst/" + part(tag, '1'));
  const std::string theirs = dir.at("dst/" + part(kTheirs));
  const auto earlier =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(processStartNanos())) - 1s;
  for (const std::string& p : {left, held, theirs}) {
    testing::writeFile(p, "cut off");
    setAge(p, earlier);
  }
  env.failAt(Op::kRemove, 1, "in use", [&](const std::string& p) { return p == held; });
  Job j = job("Clean");
  j.Existing = false;
  ASSERT_TRUE(m->SaveJob(j).ok());
  ASSERT_TRUE(clock.waitForSleepers(1));
  // Swept once the first pass has found the destination to be the folder
  // set up.
  EXPECT_TRUE(testing::exists(left));
  passes(1);
  EXPECT_FALSE(testing::exists(left));
  EXPECT_TRUE(testing::exists(held));
  EXPECT_TRUE(testing::exists(theirs));  // maybe another machine's copy in progress
  passes(3);
  EXPECT_TRUE(testing::exists(held));
  clock.advance(LeftoverSweep::kRetryPeriod);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_FALSE(testing::exists(held));
  EXPECT_TRUE(testing::exists(theirs));
  m->StopAll();
}

}  // namespace
}  // namespace brantel
