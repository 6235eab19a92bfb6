// What the service tells the tray: refreshes after Signals and on a period,
// notifications for Signals that ask for them, and the previous-session
// notice.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/tray_feed.h"
#include "core/manager.h"
#include "core/vocabulary.h"
#include "tests/support/fixtures.h"
#include "tray/tray.h"

namespace brantel {
namespace {

// Records what the tray is told; tests wait for it without a time limit of
// their own (a generous one only ends a hung test).
class Recorder {
 public:
  // Returns a feed whose refresh counts calls and whose notify keeps each Signal and returns true;
  // both take mu_ and wake waiters, because the feeder thread calls them while the test reads.
  TrayFeed feed() {
    return TrayFeed{[this] {
                      std::lock_guard lock(mu_);
                      refreshes_++;
                      cv_.notify_all();
                    },
                    [this](const Signal& s) {
                      std::lock_guard lock(mu_);
                      notes_.push_back(s);
                      cv_.notify_all();
                      return true;
                    }};
  }
  // Returns false only if 30 seconds pass before n refreshes arrive, so a failed assertion ends a
  // hung test.
  bool waitRefreshes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return refreshes_ >= n; });
  }
  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  // A copy taken under the lock, safe to inspect while the feeder still appends.
  std::vector<Signal> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int refreshes_ = 0;
  std::vector<Signal> notes_;
};

class TrayFeedTest : public testing::ManagerTest {
 protected:
  // A failure with a Job ID and a source, so the Manager opens an Issue for it; different job
  // names give distinct Jobs.
  Event failure(const std::string& job, const std::string& source) {
    Event e;
    e.JobID = job + "-id";
    e.Job = job;
    e.Source = source;
    e.File = "a.pdf";
    e.Status = kFailure;
    e.Code = "transferFailed";
    e.Message = "disk full";
    return e;
  }

  Recorder tray;
};

TEST_F(TrayFeedTest, EverySignalRefreshesAndOnlyNotifyingOnesNotify) {
  // With a one-hour period, every refresh counted here comes from a Signal.
  std::jthread feeder(
      [&](std::stop_token stop) { feedTray(*m, tray.feed(), std::chrono::hours(1), stop); });

  m->addEvent(failure("Reports", "/in/a.pdf"));  // a new Issue: notifies
  ASSERT_TRUE(tray.waitRefreshes(1));
  Event ok;
  ok.Status = kSuccess;  // no Issue key: an empty Signal
  m->addEvent(ok);
  ASSERT_TRUE(tray.waitRefreshes(2));

  // Joining before reading ensures no callback is still running; two refreshes but one note show
  // that only the failure's Signal asked to notify.
  feeder.request_stop();
  feeder.join();
  std::vector<Signal> notes = tray.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Kind, SignalKind::kError);
  EXPECT_EQ(notes[0].Job, "Reports");
  EXPECT_EQ(notes[0].Open, 1);
  EXPECT_TRUE(notes[0].Notify);
  EXPECT_EQ(tray.refreshes(), 2);
}

TEST_F(TrayFeedTest, RefreshesOnItsPeriodWithoutSignals) {
  // With no Events, three refreshes can only come from the 5 ms timer.
  std::jthread feeder(
      [&](std::stop_token stop) { feedTray(*m, tray.feed(), std::chrono::milliseconds(5), stop); });
  EXPECT_TRUE(tray.waitRefreshes(3));
  feeder.request_stop();
  feeder.join();
  EXPECT_TRUE(tray.notes().empty());
}

TEST_F(TrayFeedTest, StopEndsTheFeedAtOnce) {
  std::jthread feeder(
      [&](std::stop_token stop) { feedTray(*m, tray.feed(), std::chrono::hours(1), stop); });
  feeder.request_stop();
  feeder.join();  // would hang for the period if stop did not wake it
  EXPECT_EQ(tray.refreshes(), 0);
}

TEST_F(TrayFeedTest, PreviousSessionNoticeOnlyWithOpenErrorsAndTheSwitchOn) {
  // Called without a feeder, it reaches only notify; the Signals queued below are never popped, so
  // refreshes stay at zero.
  previousSessionNotice(*m, tray.feed());
  EXPECT_TRUE(tray.notes().empty()) << "no open errors";

  m->addEvent(failure("Reports", "/in/a.pdf"));
  m->addEvent(failure("Scans", "/in/b.pdf"));
  ASSERT_TRUE(m->SaveLanguage("de").ok());
  AlertSettings off{false, true, 5};
  ASSERT_TRUE(m->SaveAlerts(off).ok());
  previousSessionNotice(*m, tray.feed());
  EXPECT_TRUE(tray.notes().empty()) << "errors switched off";

  ASSERT_TRUE(m->SaveAlerts(AlertSettings{}).ok());
  previousSessionNotice(*m, tray.feed());
  std::vector<Signal> notes = tray.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Kind, SignalKind::kError);
  // The notice uses the saved language, falling back to English when no German text exists; Open
  // counts both Issues.
  std::string expected = nt("de", "previous");
  if (expected.empty()) expected = nt("en", "previous");
  EXPECT_EQ(notes[0].Job, expected);
  EXPECT_FALSE(notes[0].Job.empty());
  EXPECT_EQ(notes[0].Open, 2);
  EXPECT_TRUE(notes[0].Notify);
  EXPECT_EQ(tray.refreshes(), 0);
}

}  // namespace
}  // namespace brantel
