// Whole-worker tests: real threads copying between real temporary folders,
// with a clock the test moves by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "core/job_folders.h"
#include "core/manager.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace brantel {
namespace {

using testing::exists;
using testing::FakeClock;
using testing::FaultEnv;
using testing::listNames;
using testing::Op;
using testing::readFile;
using testing::TempDir;
using testing::touch;
using testing::writeFile;

class WorkersTest : public testing::JobTest {
 protected:
  bool noTemporaryFiles(const std::string& folder) {
    for (auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.path().filename().string().rfind(".transfer-", 0) == 0) return false;
    }
    return true;
  }
};

TEST_F(WorkersTest, FileWrittenInPiecesIsCopiedOnceAfterItSettled) {
  save(job());
  std::string p = joinPath(src, "a.txt");
  // The writer appends a piece every pass; the file's time follows the clock.
  for (int i = 0; i < 4; i++) {
    std::ofstream(p, std::ios::app | std::ios::binary) << "piece" << i << "\n";
    touch(p, clock.now());
    passes(1);
    EXPECT_FALSE(exists(joinPath(dst, "a.txt"))) << "copied while still growing, pass " << i;
  }
  // Unchanged from now on: the third equal pass with a time 2 s old copies it.
  passes(1);
  EXPECT_FALSE(exists(joinPath(dst, "a.txt")));
  passes(1);
  EXPECT_EQ(readFile(joinPath(dst, "a.txt")), "piece0\npiece1\npiece2\npiece3\n");
  passes(5);
  auto copied = withCode("copied");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].Status, kSuccess);
  EXPECT_EQ(copied[0].Source, p);
  EXPECT_EQ(copied[0].File, "a.txt");
  EXPECT_EQ(copied[0].Destination, joinPath(dst, "a.txt"));
  EXPECT_EQ(copied[0].Bytes, 28);
  EXPECT_EQ(copied[0].Attempt, 1);
  EXPECT_TRUE(noTemporaryFiles(dst));
}

TEST_F(WorkersTest, FileWithFutureTimeWaitsUntilItIsTwoSecondsOld) {
  save(job());
  std::string p = joinPath(src, "late.txt");
  writeFile(p, "x");
  touch(p, clock.now() + 5s);
  passes(6);  // now = start + 6 s: the time is only 1 s old
  EXPECT_FALSE(exists(joinPath(dst, "late.txt")));
  passes(1);
  EXPECT_TRUE(exists(joinPath(dst, "late.txt")));
}

TEST_F(WorkersTest, ExistingOffLeavesWhatWasThereUntilItChanges) {
  put("old.txt", "old");
  Job j = job();
  j.Existing = false;
  save(j);
  passes(4);
  EXPECT_FALSE(exists(joinPath(dst, "old.txt")));
  put("new.txt", "new");
  passes(4);
  EXPECT_TRUE(exists(joinPath(dst, "new.txt")));
  EXPECT_FALSE(exists(joinPath(dst, "old.txt")));
  // A change of the old file makes it due.
  writeFile(joinPath(src, "old.txt"), "old, changed");
  touch(joinPath(src, "old.txt"), clock.now() - 5s);
  passes(4);
  EXPECT_EQ(readFile(joinPath(dst, "old.txt")), "old, changed");
}

TEST_F(WorkersTest, PreserveAndFiltersDecideWhereAndWhat) {
  put("sub/deep/a.pdf", "a");
  put("b.PDF", "b");
  put("c.jpg", "c");
  put("d.pdf.part", "d");
  Job j = job();
  j.Recursive = true;
  j.Preserve = true;
  j.Extensions = ".pdf";
  save(j);
  passes(4);
  EXPECT_TRUE(exists(joinPath(dst, "sub/deep/a.pdf")));
  EXPECT_TRUE(exists(joinPath(dst, "b.PDF")));
  EXPECT_FALSE(exists(joinPath(dst, "c.jpg")));
  EXPECT_FALSE(exists(joinPath(dst, "d.pdf.part")));

  // A Job that keeps no folder structure copies flat into its destination.
  ASSERT_TRUE(m->DeleteJob(m->Jobs()[0].ID).ok());
  j = job("flat");
  j.Recursive = true;
  j.Destination = dir.at("flat");
  save(j);
  passes(4);
  EXPECT_EQ(listNames(dir.at("flat")), (std::vector<std::string>{"a.pdf", "b.PDF", "c.jpg"}));
}

TEST_F(WorkersTest, CollisionModes) {
  struct Case {
    const char* mode;
    std::string wantOriginal;  // content of the destination file afterwards
    size_t wantFiles;
    const char* wantCode;
  };
  const Case cases[] = {
      {"skip", "existing, longer than the source", 1, "fileSkipped"},
      {"overwrite", "new", 1, "copied"},
      {"rename", "existing, longer than the source", 2, "copied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(dst);
    fs::remove_all(src);
    writeFile(joinPath(dst, "r.pdf"), "existing, longer than the source");
    put("r.pdf", "new");
    Job j = job(c.mode);
    j.Collision = collisionNamed(c.mode);
    std::string id = save(j);
    passes(8);
    EXPECT_EQ(readFile(joinPath(dst, "r.pdf")), c.wantOriginal);
    auto names = listNames(dst);
    EXPECT_EQ(names.size(), c.wantFiles);
    size_t reported = 0;
    for (const Event& e : m->Events()) reported += e.JobID == id && e.Code == c.wantCode;
    // Reported once, not once a pass, though the sizes differ.
    EXPECT_EQ(reported, 1u);
    if (std::string(c.mode) == "rename") {
      std::string other = names[0] == "r.pdf" ? names[1] : names[0];
      EXPECT_TRUE(std::regex_match(other, std::regex(R"(r-\d{8}-\d{6}-[0-9a-f]{8}\.pdf)")))
          << other;
    }
    ASSERT_TRUE(m->DeleteJob(id).ok());
  }
}

TEST_F(WorkersTest, DeletedOrChangedCopyIsCopiedAgain) {
  put("a.txt", "hello");
  save(job());
  passes(4);
  ASSERT_EQ(withCode("copied").size(), 1u);
  fs::remove(joinPath(dst, "a.txt"));
  passes(1);
  EXPECT_EQ(readFile(joinPath(dst, "a.txt")), "hello");
  writeFile(joinPath(dst, "a.txt"), "truncated?");
  passes(1);
  EXPECT_EQ(withCode("copied").size(), 3u);
  passes(3);
  EXPECT_EQ(withCode("copied").size(), 3u);
}

TEST_F(WorkersTest, FailingCopyIsRetriedWithGrowingDelays) {
  env.failAlways(Op::kCreate, "disk on fire",
                 [](const std::string& p) { return p.find(".transfer-") != std::string::npos; });
  put("a.txt", "x");
  save(job());
  TimePoint start = clock.now();
  passes(3 + 2 + 4 + 8 + 16 + 32 + 64 + 64);
  auto failures = withCode("transferFailed");
  ASSERT_EQ(failures.size(), 8u);
  std::vector<int64_t> at;
  for (size_t i = 0; i < failures.size(); i++) {
    EXPECT_EQ(failures[i].Attempt, static_cast<int>(i) + 1);
    EXPECT_EQ(failures[i].Message, "disk on fire");
    EXPECT_EQ(failures[i].Status, kFailure);
    int64_t t;
    ASSERT_TRUE(parseRfc3339(failures[i].Time, &t));
    at.push_back(t);
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < at.size(); i++) gaps.push_back(at[i] - at[i - 1]);
  EXPECT_EQ(gaps, (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 64}));
  EXPECT_EQ(at[0] - std::chrono::system_clock::to_time_t(start), 3);
  EXPECT_EQ(m->Issues().size(), 1u);
  EXPECT_TRUE(noTemporaryFiles(dst));

  // Once it works, the next due attempt copies it and the Issue closes.
  env.clear();
  passes(64);
  EXPECT_EQ(withCode("copied").size(), 1u);
  EXPECT_TRUE(m->Issues().empty());
}

TEST_F(WorkersTest, SettingTheWallClockNeitherStopsPassesNorBendsDelays) {
  env.failAlways(Op::kCreate, "disk on fire",
                 [](const std::string& p) { return p.find(".transfer-") != std::string::npos; });
  std::string p = put("a.txt", "x");
  touch(p, clock.now() - 3h);  // still in the past once the clock is set back
  save(job());
  passes(3);
  ASSERT_EQ(withCode("transferFailed").size(), 1u);

  // Set back by an hour: the next attempt still comes 2 s later.
  clock.set(clock.now() - 1h);
  passes(2);
  EXPECT_EQ(withCode("transferFailed").size(), 2u);

  // Set forward by an hour: the 4 s delay is not skipped.
  clock.set(clock.now() + 1h);
  passes(3);
  EXPECT_EQ(withCode("transferFailed").size(), 2u);
  passes(1);
  EXPECT_EQ(withCode("transferFailed").size(), 3u);
}

TEST_F(WorkersTest, AnUnreadableSubfolderIsReportedOnceWhileTheRestIsCopied) {
  put("a.txt", "a");
  put("locked/b.txt", "b");
  const std::string locked = joinPath(src, "locked");
  env.failAlways(Op::kList, "permission denied", [&](const std::string& d) { return d == locked; });
  Job j = job();
  j.Recursive = true;
  j.Preserve = true;
  save(j);
  passes(40);
  EXPECT_EQ(readFile(joinPath(dst, "a.txt")), "a");
  auto reports = withCode("sourceUnreadable");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Source, locked);
  EXPECT_EQ(reports[0].Message, "permission denied");
  ASSERT_EQ(m->Issues().size(), 1u);
  EXPECT_EQ(m->Issues()[0].Source, locked);

  env.clear();
  passes(4);
  EXPECT_EQ(withCode("sourceRecovered").size(), 1u);
  EXPECT_EQ(readFile(joinPath(dst, "locked/b.txt")), "b");
  EXPECT_TRUE(m->Issues().empty());
}

TEST_F(WorkersTest, AFileHeldOpenByAnotherProgramWaitsAndIsReportedOnceAfterTenMinutes) {
  std::string p = put("held.txt", "data");
  env.failAlways(Op::kOpenHeld, "in use", [&](const std::string& path) { return path == p; });
  save(job());
  passes(20);
  EXPECT_FALSE(exists(joinPath(dst, "held.txt")));
  EXPECT_TRUE(withCode("transferFailed").empty());
  EXPECT_TRUE(withCode("fileInUse").empty());
  EXPECT_TRUE(noTemporaryFiles(dst));

  clock.advance(10min);
  ASSERT_TRUE(clock.waitForSleepers(1));
  passes(30);
  auto reports = withCode("fileInUse");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Status, kWarning);
  EXPECT_EQ(reports[0].Source, p);
  EXPECT_EQ(reports[0].Message, "in use");
  EXPECT_TRUE(withCode("transferFailed").empty());
  EXPECT_TRUE(m->Issues().empty());

  // Closed by the other program: copied at the next pass, as a first attempt.
  env.clear();
  passes(1);
  EXPECT_EQ(readFile(joinPath(dst, "held.txt")), "data");
  auto copied = withCode("copied");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].Attempt, 1);
}

TEST_F(WorkersTest, AFileFromTheFutureIsReportedOnceAndWaits) {
  std::string p = put("later.txt", "x");
  touch(p, clock.now() + 1h);
  save(job());
  passes(20);
  auto reports = withCode("futureTime");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Status, kWarning);
  EXPECT_EQ(reports[0].Source, p);
  EXPECT_TRUE(withCode("copied").empty());
  EXPECT_TRUE(m->Issues().empty());
  // Its time reached, it is copied.
  clock.advance(1h);
  ASSERT_TRUE(clock.waitForSleepers(1));
  passes(3);
  EXPECT_EQ(withCode("copied").size(), 1u);
}

TEST_F(WorkersTest, TwoSourcesOfOneDestinationFileSettleAfterOneReport) {
  put("a/x.txt", "one");
  put("b/x.txt", "three");
  Job j = job();
  j.Recursive = true;
  j.Preserve = false;  // both land as dst/x.txt
  j.Collision = Collision::kOverwrite;
  save(j);
  passes(5);
  const size_t copied = withCode("copied").size();
  EXPECT_EQ(copied, 2u);
  passes(30);
  // No endless overwriting: each source copied once, the clash said once.
  EXPECT_EQ(withCode("copied").size(), copied);
  auto replaced = withCode("targetReplaced");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].Destination, joinPath(dst, "x.txt"));
  EXPECT_EQ(listNames(dst), (std::vector<std::string>{"x.txt"}));
}

TEST_F(WorkersTest, IssuesOfAnOldSourceCloseWhenTheJobMovesOrGoes) {
  const std::string wrong = dir.at("typo");
  Job j = job();
  j.Source = wrong;
  std::string id = save(j);
  passes(2);
  ASSERT_EQ(m->Issues().size(), 1u);
  EXPECT_EQ(m->Issues()[0].Source, wrong);

  j = m->Jobs()[0];
  j.Source = src;  // the mistyped source mended
  save(j);
  EXPECT_TRUE(m->Issues().empty());
  ASSERT_EQ(withCode("dismissed").size(), 1u);

  // A deleted Job's Issues close with it.
  j = m->Jobs()[0];
  j.Source = wrong;
  save(j);
  passes(2);
  ASSERT_EQ(m->Issues().size(), 1u);
  ASSERT_TRUE(m->DeleteJob(id).ok());
  EXPECT_TRUE(m->Issues().empty());
  EXPECT_EQ(m->Stats().OpenErrors, 0);
}

TEST_F(WorkersTest, UnreadableSourceIsReportedEvery30SecondsThenRecovered) {
  fs::remove_all(src);
  save(job());
  passes(1);
  EXPECT_EQ(withCode("sourceUnreadable").size(), 1u);
  passes(30);  // 30 s after the report: not more than 30 s yet
  EXPECT_EQ(withCode("sourceUnreadable").size(), 1u);
  passes(1);
  EXPECT_EQ(withCode("sourceUnreadable").size(), 2u);
  passes(31);
  EXPECT_EQ(withCode("sourceUnreadable").size(), 3u);
  ASSERT_EQ(m->Issues().size(), 1u);
  EXPECT_EQ(m->Issues()[0].Source, src);
  fs::create_directories(src);
  passes(3);
  EXPECT_EQ(withCode("sourceRecovered").size(), 1u);
  EXPECT_TRUE(m->Issues().empty());
}

TEST_F(WorkersTest, WorkerStartedWithAnOpenSourceIssueReportsRecovery) {
  fs::remove_all(src);
  Job j = job();
  j.ID = save(j);
  passes(1);
  ASSERT_EQ(m->Issues().size(), 1u);
  fs::create_directories(src);
  j.Name = "Renamed";  // any save restarts the worker
  save(j);
  passes(1);
  EXPECT_EQ(withCode("sourceRecovered").size(), 1u);
  EXPECT_TRUE(m->Issues().empty());
}

// Holds the second write of a copy until stopping() is true. The test makes
// that "stop() has taken the worker out of the running ones", which stop()
// does just before it raises the worker's stop token and waits for it.
class HeldWriteEnv : public FaultEnv {
 public:
  std::promise<void> inCopy;
  std::function<bool()> stopping;
  std::atomic<int> writes{0};

  std::unique_ptr<WritableFile> wrapWritable(const std::string& path,
                                             std::unique_ptr<WritableFile> file) override {
    std::unique_ptr<WritableFile> base = FaultEnv::wrapWritable(path, std::move(file));
    if (path.find(".transfer-") == std::string::npos) return base;
    struct Held : WritableFile {
      HeldWriteEnv* env;
      std::unique_ptr<WritableFile> base;
      Status write(const char* d, size_t n, size_t* w) override {
        if (++env->writes == 2) {
          env->inCopy.set_value();
          const auto deadline = std::chrono::steady_clock::now() + 20s;
          while (!env->stopping() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        }
        return base->write(d, n, w);
      }
      Status sync() override { return base->sync(); }
      Status close() override { return base->close(); }
    };
    auto held = std::make_unique<Held>();
    held->env = this;
    held->base = std::move(base);
    return held;
  }
};

using WorkersStopTest = testing::BasicJobTest<HeldWriteEnv>;

TEST_F(WorkersStopTest, StoppingDuringACopyLeavesNoTemporaryFileAndNoEvent) {
  env.stopping = [this] { return m->Stats().RunningJobs == 0; };
  put("big.bin", std::string(8 << 20, 'b'));
  std::string id = save(job("big"));
  passes(2);
  clock.advance(1s);
  ASSERT_EQ(env.inCopy.get_future().wait_for(20s), std::future_status::ready);
  m->stop(id);
  EXPECT_EQ(m->Stats().RunningJobs, 0);
  EXPECT_EQ(m->Stats().Copying, 0);
  EXPECT_TRUE(listNames(dst).empty());
  for (const Event& e : m->Events()) EXPECT_NE(e.Code, "transferFailed");
  EXPECT_TRUE(m->Issues().empty());
}

TEST_F(WorkersTest, AFailedRecordBacksOffAndPutsNoCopyInPlace) {
  put("a.txt", "x");
  save(job());
  passes(1);  // the first pass records its own state write
  auto journal = [](const std::string& p) { return p.ends_with("state.journal"); };
  env.failAlways(Op::kSync, "journal write refused", journal);
  passes(2 + 2 + 4 + 8 + 16);
  // Attempts 2 s, 4 s, 8 s and 16 s apart, not every second ...
  auto failed = withCode("stateWrite");
  ASSERT_EQ(failed.size(), 5u);
  for (size_t i = 0; i < failed.size(); i++) {
    EXPECT_EQ(failed[i].Message, "journal write refused");
    EXPECT_EQ(failed[i].Source, joinPath(src, "a.txt"));
    EXPECT_EQ(failed[i].Attempt, static_cast<int>(i) + 1);
  }
  // ... and no copy was put in place without its record, nor left behind.
  EXPECT_FALSE(exists(dst) && !listNames(dst).empty());
  EXPECT_EQ(m->Issues().size(), 1u);

  env.clear();
  passes(32);
  ASSERT_EQ(withCode("copied").size(), 1u);
  EXPECT_EQ(withCode("copied")[0].Destination, joinPath(dst, "a.txt"));
  EXPECT_EQ(listNames(dst), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(m->Issues().empty());
  passes(5);
  EXPECT_EQ(withCode("copied").size(), 1u);
}

TEST_F(WorkersTest, ASkipWhoseRecordFailsIsReportedAndRecordedAtTheNextAttempt) {
  put("a.txt", "new");
  testing::makeFolder(dst);
  writeFile(joinPath(dst, "a.txt"), "there");
  Job j = job();
  j.Collision = Collision::kSkip;
  save(j);
  passes(1);
  env.failAlways(Op::kSync, "journal write refused",
                 [](const std::string& p) { return p.ends_with("state.journal"); });
  passes(2);
  ASSERT_EQ(withCode("stateWrite").size(), 1u);
  EXPECT_TRUE(withCode("fileSkipped").empty());
  env.clear();
  passes(2);  // after its back-off
  ASSERT_EQ(withCode("fileSkipped").size(), 1u);
  EXPECT_EQ(withCode("fileSkipped")[0].Attempt, 2);
  passes(5);
  EXPECT_EQ(withCode("fileSkipped").size(), 1u);
  EXPECT_EQ(readFile(joinPath(dst, "a.txt")), "there");
  EXPECT_EQ(listNames(dst), (std::vector<std::string>{"a.txt"}));
}

TEST_F(WorkersTest, ACopyWhoseRenameFailsIsRecordedNeitherInMemoryNorOnDisk) {
  const std::string a = put("a.txt", "x");
  const std::string id = save(job());
  env.failAt(Op::kRename, 1, "rename refused",
             [](const std::string& p) { return p.ends_with("a.txt"); });
  passes(3);
  ASSERT_EQ(withCode("transferFailed").size(), 1u);
  EXPECT_EQ(withCode("transferFailed")[0].Message, "rename refused");
  Stamp s;
  EXPECT_FALSE(m->oldStamp(id, a, &s));
  reopen();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->oldStamp(id, a, &s));
  m->StartAll();
  ASSERT_TRUE(clock.waitForSleepers(1));
  passes(3);
  ASSERT_EQ(withCode("copied").size(), 1u);
  EXPECT_TRUE(m->oldStamp(id, a, &s));
  EXPECT_EQ(s.Target, joinPath(dst, "a.txt"));
}

TEST_F(WorkersTest, AfterAKillCopiesInPlaceAreKnownAndOnesNotPutInPlaceAreMadeAgain) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) put(name, name);
  save(job());
  passes(4);
  ASSERT_EQ(withCode("copied").size(), 3u);
  // What a kill leaves: "state.json" from before the copies, and the
  // journal with a line for each (a clean end would fold it in).
  const std::string stateFile = dir.at("data/state.json");
  const std::string journalFile = dir.at("data/state.journal");
  const std::string state = readFile(stateFile), journal = readFile(journalFile);
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 3);
  m.reset();
  writeFile(stateFile, state);
  writeFile(journalFile, journal);
  // b's line was written but the process ended before its rename.
  fs::remove(joinPath(dst, "b.txt"));

  reopen();
  ASSERT_NE(m, nullptr);
  m->StartAll();
  ASSERT_TRUE(clock.waitForSleepers(1));
  passes(4);
  // No copy under a new name: a and c are known, b is made again.
  EXPECT_EQ(listNames(dst), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  auto copied = withCode("copied");
  ASSERT_EQ(copied.size(), 4u);
  EXPECT_EQ(copied[3].Destination, joinPath(dst, "b.txt"));
  EXPECT_EQ(readFile(joinPath(dst, "b.txt")), "b.txt");
}

TEST_F(WorkersTest, NameThatIsNotUtf8IsCopiedOnceAcrossRestarts) {
  if (nativePathStyle() != PathStyle::kPosix) GTEST_SKIP() << "names are UTF-16 on Windows";
  std::string odd = "bad-\xff\xfe-name.txt";
  put(odd, "odd");
  std::string id = save(job());
  passes(4);
  EXPECT_EQ(readFile(joinPath(dst, odd)), "odd");
  auto copied = withCode("copied");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].Source, joinPath(src, odd));
  std::string log = readFile(dir.at("data/activity.jsonl"));
  EXPECT_NE(log.find("bad-\xEF\xBF\xBD"
                     "FF\xEF\xBF\xBD"
                     "FE-name.txt"),
            std::string::npos);

  // After a restart the record still matches the file: no second copy.
  reopen();
  ASSERT_NE(m, nullptr);
  Stamp s;
  EXPECT_TRUE(m->oldStamp(id, joinPath(src, odd), &s));
  m->StartAll();
  ASSERT_TRUE(clock.waitForSleepers(1));
  passes(5);
  EXPECT_EQ(listNames(dst), (std::vector<std::string>{odd}));
  EXPECT_EQ(withCode("copied").size(), 1u);  // the one from before the restart
}

TEST_F(WorkersTest, AWorkerNeverWritesIntoItsOwnSource) {
  if (!testing::linksAllowed(dir.path())) GTEST_SKIP() << "links cannot be made here";
  fs::create_directories(dir.at("in/sub"));
  Job j = job("Swap");
  j.Source = dir.at("in");
  j.Destination = dir.at("out");
  j.Recursive = true;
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

TEST_F(WorkersTest, AFolderThatLeadsElsewhereOrIsGoneStopsTheJobUntilItIsBack) {
  if (!testing::linksAllowed(dir.path())) GTEST_SKIP() << "links cannot be made here";
  put("a.txt", "a");
  Job j = job();
  j.ID = save(j);
  passes(4);
  ASSERT_EQ(readFile(joinPath(dst, "a.txt")), "a");
  // Pins outlive a restart.
  reopen();
  m->StartAll();
  ASSERT_TRUE(clock.waitForSleepers(1));

  // Another account renames the destination away and puts a link to a
  // folder of its own in its place.
  TempDir elsewhere;
  const std::string away = dir.at("dst.away");
  fs::rename(dst, away);
  fs::create_directory_symlink(elsewhere.path(), dst);
  put("b.txt", "b");
  passes(4);
  EXPECT_TRUE(listNames(elsewhere.path()).empty());
  auto failures = withCode("transferFailed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Message, notTheFolderSetUp(dst));
  EXPECT_EQ(failures[0].Source, src);
  EXPECT_EQ(m->Issues().size(), 1u);

  // Gone altogether (a disk unmounted): not made again on whatever holds
  // its name now.
  fs::remove(dst);
  passes(31);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(withCode("transferFailed").back().Message, folderMissing(dst));
  EXPECT_EQ(m->Issues().size(), 1u);

  // Back: the waiting file arrives and the Issue closes.
  fs::rename(away, dst);
  passes(4);
  EXPECT_EQ(readFile(joinPath(dst, "b.txt")), "b");
  EXPECT_TRUE(m->Issues().empty());

  // Saving the Job again pins what is there then, and makes a destination
  // that is missing.
  fs::rename(dst, away);
  save(j);
  put("c.txt", "c");
  passes(4);
  EXPECT_EQ(readFile(joinPath(dst, "c.txt")), "c");
}

TEST_F(WorkersTest, ACopyThatCannotBeLookedUpIsNotCopiedAgain) {
  put("a.txt", "a");
  Job j = job();
  j.ID = save(j);
  passes(4);
  ASSERT_EQ(withCode("copied").size(), 1u);
  // An Issue of the file left open by an earlier run.
  Event old;
  old.JobID = j.ID;
  old.Job = j.Name;
  old.Source = joinPath(src, "a.txt");
  old.Status = kFailure;
  old.Code = codeName(EventCode::kTransferFailed);
  old.Message = "stat: Input/output error";
  m->addEvent(old);

  // The share drops: look-ups fail, which says nothing about the copy.
  const std::string copy = joinPath(dst, "a.txt");
  env.failAlways(Op::kStat, "lstat " + copy + ": Input/output error",
                 [&](const std::string& p) { return p == copy; });
  save(j);
  passes(40);
  EXPECT_EQ(withCode("copied").size(), 1u);
  EXPECT_EQ(listNames(dst), std::vector<std::string>{"a.txt"});
  auto failures = withCode("transferFailed");
  ASSERT_EQ(failures.size(), 3u);  // the earlier run's, then one every 30 s
  EXPECT_EQ(failures[1].Source, src);
  EXPECT_EQ(failures[1].Message, "lstat " + copy + ": Input/output error");
  EXPECT_TRUE(m->HasIssue(j.ID, src));

  // Back: both Issues close, and still nothing is copied again.
  env.clear();
  passes(2);
  EXPECT_TRUE(m->Issues().empty());
  EXPECT_EQ(withCode("copied").size(), 1u);
}

TEST_F(WorkersTest, ATargetPathLongerThanTheSystemLooksUpIsCopiedOnce) {
  if (nativePathStyle() != PathStyle::kPosix) GTEST_SKIP() << "Windows looks up long paths whole";
  // A destination deep enough that the target's whole path is longer than
  // a look-up takes (4,096 bytes on Linux), while the source's is short.
  std::string deep = dst;
  while (deep.size() < 3900) deep = joinPath(deep, std::string(200, 'd'));
  fs::create_directories(deep);
  const std::string sub = std::string(250, 's') + "/" + std::string(250, 't');
  put(sub + "/a.txt", "a");
  Job j = job();
  j.Destination = deep;
  j.Recursive = true;
  j.Preserve = true;
  save(j);
  passes(10);
  EXPECT_EQ(withCode("copied").size(), 1u);
  EXPECT_TRUE(withCode("transferFailed").empty());
}

// A file server's listing that lags behind the files: it says the file is
// the version it was a moment ago.
class LaggingEnv : public FaultEnv {
 public:
  std::atomic<bool> lag{false};
  Status listDir(const std::string& folder, const std::function<bool(const std::string&)>& wantInfo,
                 std::vector<DirEntry>* out) override {
    Status s = FaultEnv::listDir(folder, wantInfo, out);
    for (DirEntry& e : *out) {
      if (lag && e.hasInfo) e.info.modifiedNs -= 1'000'000'000;
    }
    return s;
  }
};

using LaggingListingTest = testing::BasicJobTest<LaggingEnv>;

TEST_F(LaggingListingTest, AListingThatLagsIsNoFailure) {
  put("a.txt", "a");
  env.lag = true;
  save(job());
  passes(10);
  EXPECT_TRUE(withCode("transferFailed").empty());
  EXPECT_TRUE(m->Issues().empty());
  EXPECT_FALSE(exists(joinPath(dst, "a.txt")));
  env.lag = false;
  passes(4);
  EXPECT_EQ(readFile(joinPath(dst, "a.txt")), "a");
  EXPECT_TRUE(withCode("transferFailed").empty());
}

TEST_F(WorkersTest, AFinishedCopyWhoseTargetIsHeldIsOnlyRenamedLater) {
  const std::string target = joinPath(dst, "a.txt");
  fs::create_directories(dst);
  writeFile(target, "old");
  put("a.txt", "new");
  Job j = job();
  j.Collision = Collision::kOverwrite;
  env.failAlways(Op::kRenameHeld, "rename: sharing violation",
                 [&](const std::string& p) { return p == target; });
  save(j);
  std::set<std::string> temps;
  for (int i = 0; i < 40; i++) {
    passes(1);
    for (const std::string& name : listNames(dst)) {
      if (name != "a.txt") temps.insert(name);
    }
  }
  EXPECT_EQ(temps.size(), 1u) << "copied once, then only renamed";
  auto failures = withCode("transferFailed");
  ASSERT_GE(failures.size(), 3u);
  EXPECT_EQ(failures[0].Message, target + " is open in another program");
  EXPECT_EQ(readFile(target), "old");

  env.clear();
  passes(64);
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(listNames(dst), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(m->Issues().empty());
}

}  // namespace
}  // namespace brantel
