// Readers of the Manager (the page's refresh, the tray) never wait for a disk
// write: each kind of write is held inside the Env while every reader runs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/data_folder.h"
#include "core/manager.h"
#include "core/vocabulary.h"
#include "platform/path.h"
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

}  // namespace
}  // namespace brantel
