// Readers of the Manager (the page's refresh, the tray) never wait for a disk
// write: each kind of write is held inside the Env while every reader runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/data_folder.h"
#include "core/manager.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "platform/scope_guard.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::GateEnv;
using testing::TempDir;

TEST(LockRules, ReadersDoNotWaitForAnyWrite) {
  struct Case {
    const char* what;
    DataFile file;  // the write that is held
    std::function<void(Manager&, const Job&)> write;
  } cases[] = {
      {"saving a Job", DataFile::kJobs, [](Manager& m, Job j) { (void)m.SaveJob(j); }},
      {"deleting a Job", DataFile::kJobs,
       [](Manager& m, const Job& j) { (void)m.DeleteJob(j.ID); }},
      {"discarding the copy state", DataFile::kState,
       [](Manager& m, Job j) {
         j.Source += "-moved";
         (void)m.SaveJob(j);
       }},
      {"saving the language", DataFile::kLanguage,
       [](Manager& m, const Job&) { (void)m.SaveLanguage("de"); }},
      {"saving the alerts", DataFile::kAlerts,
       [](Manager& m, const Job&) {
         (void)m.SaveAlerts({true, false, 9});
       }},
      {"appending an Event", DataFile::kActivity,
       [](Manager& m, const Job& j) {
         Event e;
         e.JobID = j.ID;
         e.Source = "/in/a";
         e.Status = kFailure;
         m.addEvent(e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string held = dataFilePath(tmp.path(), c.file);
    std::atomic<bool> armed{false};
    GateEnv env([&](const std::string& p) { return armed && p == held; });
    std::unique_ptr<Manager> m;
    m = testing::openManager(tmp.path(), &env, Clock::Real());
    ASSERT_NE(m, nullptr);
    Job j;
    j.Name = "Reports";
    j.Source = tmp.at("in");
    j.Destination = tmp.at("out");
    j.Collision = Collision::kRename;
    ASSERT_TRUE(m->SaveJob(j).ok());
    j = m->Jobs().at(0);

    armed = true;
    std::thread writer([&] { c.write(*m, j); });
    ASSERT_TRUE(env.waitUntilHeld());
    // Each reader runs on a thread of its own, so one that blocks fails the
    // test instead of hanging it.
    auto readers = std::async(std::launch::async, [&] {
      (void)m->Stats();
      (void)m->Events();
      (void)m->Jobs();
      (void)m->Issues();
      (void)m->Language();
      (void)m->AlertSettings();
      (void)m->HasIssue(j.ID, "/in/a");
      Stamp s;
      (void)m->oldStamp(j.ID, "/in/a", &s);
    });
    EXPECT_EQ(readers.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    env.release();
    writer.join();
    readers.wait();
  }
}

// A share that stops answering: every listing and look-up of a folder at or
// below the chosen place waits until it answers again, whatever the caller
// was asked meanwhile.
class HangingEnv : public EnvWrapper {
 public:
  HangingEnv() : EnvWrapper(Env::Default()) {}

  void stopAnswering(const std::string& place) {
    std::lock_guard lock(mu_);
    place_ = place;
  }
  void answerAgain() {
    std::lock_guard lock(mu_);
    place_.clear();
    cv_.notify_all();
  }
  // Waits (up to 20 s) until n calls are held.
  bool waitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= n; });
  }

  Status listDir(const std::string& dir, const std::function<bool(const std::string&)>& wantInfo,
                 std::vector<DirEntry>* out) override {
    hold(dir);
    return EnvWrapper::listDir(dir, wantInfo, out);
  }
  Status folderId(const std::string& path, FileId* out) override {
    hold(path);
    return EnvWrapper::folderId(path, out);
  }

 private:
  void hold(const std::string& path) {
    std::unique_lock lock(mu_);
    if (place_.empty() || path.compare(0, place_.size(), place_) != 0) return;
    held_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return place_.empty(); });
    held_--;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string place_;  // guarded by mu_
  int held_ = 0;       // guarded by mu_
};

class HeldShareTest : public testing::BasicJobTest<HangingEnv> {
 protected:
  // Moves the clock a quarter second at a time until f is ready; false when
  // it is not once the clock has moved well past bound (twice it, and a
  // second), which the share never answering must not keep it from.
  template <typename T>
  bool moveClockUntilReady(std::future<T>& f, std::chrono::milliseconds bound) {
    for (auto moved = std::chrono::milliseconds(0); moved <= 2 * bound + std::chrono::seconds(1);
         moved += Workers::kCancelPeriod) {
      if (f.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return true;
      clock.advance(Workers::kCancelPeriod);
    }
    return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
};

TEST_F(HeldShareTest, AShareThatStopsAnsweringHoldsUpNoJobChangeAndNoQuit) {
  const std::string a = save(job("Share"));
  Job other = job("Local");
  other.Source = dir.at("local");
  other.Destination = dir.at("local-out");
  testing::makeFolder(other.Source);
  other.ID = save(other);

  env.stopAnswering(src);
  // The share answers again when the test ends, however it ends: the
  // Manager's end waits for its worker.
  ScopeGuard answer([&] { env.answerAgain(); });
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(env.waitHeld(1));  // the share's worker, in its listing

  // Disabling the share's Job: its folders do not answer to the look
  // either, and its worker does not end. The change answers once the bounds
  // of both have passed on the clock...
  Job off = m->Jobs().at(0);
  ASSERT_EQ(off.ID, a);
  off.Enabled = false;
  auto disabling = std::async(std::launch::async, [&] { return m->SaveJob(off); });
  ASSERT_TRUE(env.waitHeld(2));
  // ...and meanwhile holds up no change of another Job.
  other.Name = "Local 2";
  auto saving = std::async(std::launch::async, [&] { return m->SaveJob(other); });
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(saving.get().ok());
  ASSERT_TRUE(moveClockUntilReady(disabling, Manager::kFolderLookWait + Manager::kJobChangeWait));
  EXPECT_TRUE(disabling.get().ok());
  EXPECT_EQ(m->Stats().RunningJobs, 1);
  EXPECT_FALSE(m->Jobs().at(0).Enabled);

  // Enabled again while the old worker is still held: the new one waits for
  // it, so the Job never has two.
  Job on = m->Jobs().at(0);
  on.Enabled = true;
  auto enabling = std::async(std::launch::async, [&] { return m->SaveJob(on); });
  ASSERT_TRUE(moveClockUntilReady(enabling, Manager::kFolderLookWait + Manager::kJobChangeWait));
  EXPECT_TRUE(enabling.get().ok());
  EXPECT_EQ(m->Stats().RunningJobs, 2);

  // The quit gives up on the held worker after its bound.
  auto quitting =
      std::async(std::launch::async, [&] { return m->StopAll(std::chrono::seconds(1)); });
  ASSERT_TRUE(moveClockUntilReady(quitting, std::chrono::seconds(1)));
  EXPECT_FALSE(quitting.get());
}

}  // namespace
}  // namespace brantel
