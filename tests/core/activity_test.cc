/*
 * Exercises the Manager's activity handling: addEvent stamps each Event with the clock, appends it
 * as one JSON line to activity.jsonl and keeps the newest 500 in memory. Failures with both a Job
 * ID and a source open or update an Issue under that pair, closing statuses close it, and the
 * local day's counters follow. Every addEvent queues exactly one Signal for the tray. The fixture
 * opens the Manager on a temporary data folder with a FaultEnv that can fail chosen file
 * operations and a FakeClock. Reopening replays the log, which is how the tests check what reached
 * the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/data_folder.h"
#include "core/line_reader.h"
#include "core/manager.h"
#include "core/records_json.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "platform/system.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::FakeClock;
using testing::FaultEnv;
using testing::Op;
using testing::TempDir;

// Builds an Event as a worker offers it, with no Time: File is the last part of the source, and
// Job is "Job " plus the ID, which is the name the Signals below carry.
Event event(const std::string& jobId, const std::string& source, const char* status,
            const std::string& message = "", const std::string& code = "") {
  Event e;
  e.JobID = jobId;
  e.Source = source;
  e.Job = "Job " + jobId;
  e.Status = status;
  e.File = std::string(baseName(source));
  e.Code = code;
  e.Message = message;
  return e;
}

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  std::string file(const char* name) const { return joinPath(tmp_->at("Brantel"), name); }
  // A new Manager on the same data folder.
  void reopen() {
    // The old Manager is destroyed before another is opened on the same folder, so the new one
    // starts from what the first left on disk.
    m_.reset();
    m_ = testing::openManager(tmp_->at("Brantel"), &env_, &clock_);
    ASSERT_NE(m_, nullptr);
  }
  // A new Manager on a new, empty data folder.
  void fresh() {
    m_.reset();
    tmp_ = std::make_unique<TempDir>();
    reopen();
  }
  // The Manager reads alerts.json only when it opens, so the file is written first and the Manager
  // reopened.
  void setAlerts(const AlertSettings& a) {
    testing::writeFile(file("alerts.json"), encodeAlerts(a));
    reopen();
  }
  // The Signal the last addEvent queued (every addEvent queues one).
  Signal add(Event e) {
    // Drains earlier Signals so that the one popped after addEvent is known to belong to this
    // Event alone.
    while (m_->signals().tryPop()) {
    }
    m_->addEvent(std::move(e));
    auto sig = m_->signals().tryPop();
    EXPECT_TRUE(sig.has_value());
    EXPECT_FALSE(m_->signals().tryPop().has_value());
    // A missing Signal yields a sentinel that fails every field of expectSignal rather than
    // throwing from value().
    return sig.value_or(Signal{SignalKind::kNone, "<no signal>", -1, false});
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    // The status is ignored, so a log that was never created reads as no lines.
    forEachLine(Env::Default(), file("activity.jsonl"), Manager::kMaxLogLine,
                [&](std::string_view l) {
                  out.emplace_back(l);
                  return true;
                })
        .ignore();
    return out;
  }

  std::unique_ptr<TempDir> tmp_;
  FaultEnv env_;
  FakeClock clock_;
  std::unique_ptr<Manager> m_;
};

void expectSignal(const Signal& got, SignalKind kind, const std::string& job, int open,
                  bool notify) {
  EXPECT_EQ(got.Kind, kind);
  EXPECT_EQ(got.Job, job);
  EXPECT_EQ(got.Open, open);
  EXPECT_EQ(got.Notify, notify);
}

TEST_F(ActivityTest, AnEventIsStampedAppendedAndListedNewestFirst) {
  EXPECT_TRUE(m_->Events().empty());
  EXPECT_TRUE(m_->Jobs().empty());
  // The caller's Time is replaced by the clock, as the later check of events[1].Time shows.
  Event e = event("j", "/in/a.pdf", kSuccess, "", "copied");
  e.Time = "set by the caller";
  e.Bytes = 12;
  add(e);
  clock_.advance(1s);
  add(event("j", "/in/b.pdf", kSuccess));

  auto events = m_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].File, "b.pdf");
  EXPECT_EQ(events[1].Time, rfc3339Local(clock_.now() - 1s));
  EXPECT_EQ(events[1].Bytes, 12);

  // The file holds the oldest line first, while Events() lists the newest first, so the two
  // indexes run in opposite directions.
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], encodeEvent(events[1]));
  EXPECT_EQ(lines[1], encodeEvent(events[0]));
  // On POSIX the log is readable and writable by its owner only.
  if (nativePathStyle() == PathStyle::kPosix) {
    auto perms = std::filesystem::status(file("activity.jsonl")).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(ActivityTest, TheOldestOfMoreThan500EventsLeavesTheList) {
  // Messages run from "0" to "500": the list drops "0" and keeps 500, while the log keeps all 501
  // lines.
  for (int i = 0; i < 501; i++) m_->addEvent(event("j", "/in/f", kSkipped, std::to_string(i)));
  auto events = m_->Events();
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front().Message, "500");
  EXPECT_EQ(events.back().Message, "1");
  EXPECT_EQ(logLines().size(), 501u);
}

TEST_F(ActivityTest, AFailureOpensAnIssueThatLaterFailuresOnlyUpdate) {
  const std::string first = rfc3339Local(clock_.now());
  expectSignal(add(event("j", "/in/a.pdf", kFailure, "disk full", "transferFailed")),
               SignalKind::kError, "Job j", 1, true);

  clock_.advance(1min);
  Event again = event("j", "/in/a.pdf", kFailure, "still full", "stateWrite");
  again.Job = "Renamed";
  again.File = "other";
  // An update queues an empty Signal and takes Code, Message and Last from the new failure, but
  // Job, File and Since stay as the first failure set them.
  expectSignal(add(again), SignalKind::kNone, "", 0, false);

  auto issues = m_->Issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], (Issue{.JobID = "j",
                              .Job = "Job j",
                              .File = "a.pdf",
                              .Source = "/in/a.pdf",
                              .Code = "stateWrite",
                              .Message = "still full",
                              .Since = first,
                              .Last = rfc3339Local(clock_.now())}));
  EXPECT_TRUE(m_->HasIssue("j", "/in/a.pdf"));
  // HasIssue matches the exact source, so "/in" does not match "/in/a.pdf".
  EXPECT_FALSE(m_->HasIssue("j", "/in"));
  EXPECT_FALSE(m_->HasIssue("k", "/in/a.pdf"));
  // Both failures count for the day even though only one Issue is open.
  EXPECT_EQ(m_->Stats().FailedAttemptsToday, 2);
  EXPECT_EQ(m_->Stats().OpenErrors, 1);
}

TEST_F(ActivityTest, EachClosingStatusClosesTheIssue) {
  struct Case {
    const char* status;
    SignalKind kind;  // of the Signal when the Job's last Issue closes
    int successes;
  } cases[] = {
      {kSuccess, SignalKind::kRecovery, 1},
      {kSkipped, SignalKind::kRecovery, 0},
      {kRecovered, SignalKind::kRecovery, 0},
      {kDismissed, SignalKind::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets its own folder so that Issues closed in one case do not carry over.
    TempDir tmp;
    std::unique_ptr<Manager> m;
    m = testing::openManager(tmp.path(), &env_, &clock_);
    ASSERT_NE(m, nullptr);
    m->addEvent(event("j", "/in", kFailure, "unreadable", "sourceUnreadable"));
    m->addEvent(event("k", "/other", kFailure, "unreadable", "sourceUnreadable"));
    while (m->signals().tryPop()) {
    }
    m->addEvent(event("j", "/in", c.status));
    Signal sig = m->signals().tryPop().value();
    EXPECT_EQ(sig.Kind, c.kind);
    if (sig.Kind == SignalKind::kRecovery) {
      EXPECT_EQ(sig.Job, "Job j");
      // Recovery is only for the Job whose last Issue closed; Open still counts Job k's Issue.
      EXPECT_EQ(sig.Open, 1);  // the other Job's Issue
      EXPECT_TRUE(sig.Notify);
    }
    EXPECT_FALSE(m->HasIssue("j", "/in"));
    // Only kSuccess adds to SuccessToday; skipped, recovered and dismissed close the Issue without
    // counting as a success.
    EXPECT_EQ(m->Stats().SuccessToday, c.successes);
    EXPECT_EQ(m->Stats().OpenErrors, 1);
  }
}

TEST_F(ActivityTest, OtherStatusesAndEventsWithoutAKeyLeaveIssuesAlone) {
  add(event("j", "/in/a", kFailure, "x"));
  expectSignal(add(event("j", "/in/a", kJobChange, "", "jobSaved")), SignalKind::kNone, "", 0,
               false);
  expectSignal(add(event("j", "/in/a", kWarning)), SignalKind::kNone, "", 0, false);
  EXPECT_TRUE(m_->HasIssue("j", "/in/a"));

  // Without a Job ID or a source there is no Issue, but the day still counts.
  expectSignal(add(event("", "/in/a", kFailure, "x")), SignalKind::kNone, "", 0, false);
  expectSignal(add(event("j", "", kFailure, "x")), SignalKind::kNone, "", 0, false);
  expectSignal(add(event("", "/in/a", kSuccess)), SignalKind::kNone, "", 0, false);
  EXPECT_TRUE(m_->HasIssue("j", "/in/a"));
  EXPECT_EQ(m_->Issues().size(), 1u);
  // Failures counted: the one on j and /in/a and the two without a key, 3 in all.
  EXPECT_EQ(m_->Stats().FailedAttemptsToday, 3);
  EXPECT_EQ(m_->Stats().SuccessToday, 1);
}

TEST_F(ActivityTest, TheCooldownHoldsBackErrorNotificationsPerJob) {
  struct Case {
    std::chrono::seconds after;  // since the Job's last notification
    bool notify;
  } cases[] = {
      {0s, false}, {1min, false}, {4min + 59s, false}, {5min, true}, {6min, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    fresh();
    const TimePoint t0 = clock_.now();
    expectSignal(add(event("a", "/in/1", kFailure)), SignalKind::kError, "Job a", 1, true);
    clock_.advance(c.after);
    expectSignal(add(event("a", "/in/2", kFailure)), SignalKind::kError, "Job a", 2, c.notify);
    // Another Job is not held back by Job a's notification.
    expectSignal(add(event("b", "/in/1", kFailure)), SignalKind::kError, "Job b", 3, true);
    if (c.notify) {
      // The notification restarted the cooldown.
      expectSignal(add(event("a", "/in/3", kFailure)), SignalKind::kError, "Job a", 4, false);
    } else {
      // One that was held back did not.
      clock_.advance(t0 + 5min - clock_.now());
      expectSignal(add(event("a", "/in/3", kFailure)), SignalKind::kError, "Job a", 4, true);
    }
  }
}

TEST_F(ActivityTest, TheCooldownRunsOnTheMonotonicClock) {
  setAlerts({true, true, 5});
  fresh();
  expectSignal(add(event("a", "/in/1", kFailure)), SignalKind::kError, "Job a", 1, true);
  // The system time set back an hour does not hold notifications back ...
  clock_.set(clock_.now() - 1h);
  clock_.advance(5min);
  expectSignal(add(event("a", "/in/2", kFailure)), SignalKind::kError, "Job a", 2, true);
  // ... and set forward it does not cut the cooldown short.
  clock_.set(clock_.now() + 1h);
  // The wall time jumped an hour, but no monotonic time passed since the last notification, so
  // this one is held back.
  expectSignal(add(event("a", "/in/3", kFailure)), SignalKind::kError, "Job a", 3, false);
}

TEST_F(ActivityTest, WithErrorsOffNothingNotifiesAndTheCooldownIsUntouched) {
  setAlerts({false, true, 5});
  // The Signal is still an error with the open count; only Notify is off.
  expectSignal(add(event("a", "/in/1", kFailure)), SignalKind::kError, "Job a", 1, false);
  ASSERT_TRUE(m_->SaveAlerts({true, true, 5}).ok());
  // Had the first Issue set lastPopup, this one would be held back.
  expectSignal(add(event("a", "/in/2", kFailure)), SignalKind::kError, "Job a", 2, true);
}

TEST_F(ActivityTest, RecoveryOnlyWhenTheJobsLastIssueCloses) {
  for (bool recovery : {true, false}) {
    SCOPED_TRACE(recovery);
    fresh();
    setAlerts({true, recovery, 5});
    add(event("a", "/in/1", kFailure));
    add(event("a", "/in/2", kFailure));
    add(event("b", "/in/1", kFailure));
    // Job a still has /in/2 open, so closing /in/1 is no recovery.
    expectSignal(add(event("a", "/in/1", kSuccess)), SignalKind::kNone, "", 0, false);
    expectSignal(add(event("a", "/in/1", kSuccess)), SignalKind::kNone, "", 0,
                 false);  // nothing open
    // Open 1 is Job b's Issue still open; whether it notifies follows the recovery switch.
    expectSignal(add(event("a", "/in/2", kSuccess)), SignalKind::kRecovery, "Job a", 1, recovery);
    expectSignal(add(event("b", "/in/1", kSkipped)), SignalKind::kRecovery, "Job b", 0, recovery);
  }
}

TEST_F(ActivityTest, DismissClosesWithoutRecoveryAndOnlyOnce) {
  add(event("j", "/in/a.pdf", kFailure, "broken", "transferFailed"));
  // Dismiss queues an empty Signal and appends a kDismissed Event with Code "dismissed" and no
  // message.
  ASSERT_TRUE(m_->Dismiss("j", "/in/a.pdf").ok());
  Signal sig = m_->signals().tryPop().value();
  expectSignal(sig, SignalKind::kNone, "", 0, false);

  auto events = m_->Events();
  ASSERT_EQ(events.size(), 2u);
  Event want;
  want.JobID = "j";
  want.Source = "/in/a.pdf";
  want.Time = rfc3339Local(clock_.now());
  want.Job = "Job j";
  want.Status = kDismissed;
  want.File = "a.pdf";
  want.Code = "dismissed";
  EXPECT_EQ(events[0], want);
  EXPECT_FALSE(m_->HasIssue("j", "/in/a.pdf"));
  EXPECT_EQ(m_->Stats().OpenErrors, 0);

  Status s = m_->Dismiss("j", "/in/a.pdf");
  EXPECT_EQ(s.message(), "issue not found");
  // A second dismiss of the same key writes nothing to memory or the log.
  EXPECT_EQ(m_->Events().size(), 2u);
  EXPECT_EQ(logLines().size(), 2u);
  EXPECT_EQ(m_->Dismiss("", "").message(), "issue not found");

  // The next failure opens it again; the cooldown still runs from the first.
  expectSignal(add(event("j", "/in/a.pdf", kFailure)), SignalKind::kError, "Job j", 1, false);
}

TEST_F(ActivityTest, IssuesAreListedLatestFailureFirst) {
  EXPECT_TRUE(m_->Issues().empty());
  for (const char* f : {"/in/1", "/in/2", "/in/3"}) {
    add(event("j", f, kFailure));
    clock_.advance(1s);
  }
  // Refailing /in/1 makes its Last the newest, which moves it ahead of /in/3 and /in/2.
  add(event("j", "/in/1", kFailure));
  auto issues = m_->Issues();
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].Source, "/in/1");
  EXPECT_EQ(issues[1].Source, "/in/3");
  EXPECT_EQ(issues[2].Source, "/in/2");
}

TEST_F(ActivityTest, AFailedLogWriteIsNotedButTheEventStillCounts) {
  struct Case {
    Op op;
    const char* error;
    bool lineOnDisk;  // the whole line reached the file
  } cases[] = {
      {Op::kCreate, "injected fault", false},  {Op::kWrite, "injected fault", false},
      {Op::kShortWrite, "short write", false}, {Op::kSync, "injected fault", true},
      {Op::kClose, "injected fault", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    TempDir tmp;
    std::string data = tmp.at("Brantel");
    std::unique_ptr<Manager> m;
    m = testing::openManager(data, &env_, &clock_);
    ASSERT_NE(m, nullptr);
    env_.failAt(c.op, 1, "injected fault",
                [](const std::string& p) { return baseName(p) == "activity.jsonl"; });
    m->addEvent(event("j", "/in/a", kFailure, "disk error", "transferFailed"));
    env_.clear();

    // A short write reports "short write" whatever message was injected, which is why c.error is
    // used here instead of the injected text.
    const std::string noted = std::string("disk error; LOG WRITE FAILED: ") + c.error;
    EXPECT_EQ(m->Events().at(0).Message, noted);
    ASSERT_EQ(m->Issues().size(), 1u);
    EXPECT_EQ(m->Issues()[0].Message, noted);
    EXPECT_EQ(m->Stats().FailedAttemptsToday, 1);

    // The next Event is written whole, on a line of its own.
    m->addEvent(event("j", "/in/a", kSuccess, "", "copied"));
    // The note belongs to the failing Event only; the next Event keeps its own empty message.
    EXPECT_EQ(m->Events().at(0).Message, "");
    std::unique_ptr<Manager> again;
    again = testing::openManager(data, &env_, &clock_);
    ASSERT_NE(again, nullptr);
    auto replayed = again->Events();
    ASSERT_EQ(replayed.size(), c.lineOnDisk ? 2u : 1u);
    EXPECT_EQ(replayed[0].Code, "copied");
    if (c.lineOnDisk) {
      EXPECT_EQ(replayed[1].Message, "disk error");  // the file keeps the text
    }
    // The success at /in/a closed the Issue in the replayed log too.
    EXPECT_TRUE(again->Issues().empty());
  }
}

TEST_F(ActivityTest, ATornLastLineIsEndedBeforeTheNextEvent) {
  const std::string good = encodeEvent(event("j", "/in/a", kFailure, "old"));
  const std::string torn = R"({"jobId":"j","source":"/in/b","status":"HA)";
  // The last line has no line feed, as a write cut short would leave it.
  testing::writeFile(file("activity.jsonl"), good + "\n" + torn);
  reopen();
  EXPECT_EQ(m_->skippedLines(), 1u);
  m_->addEvent(event("j", "/in/a", kSuccess, "", "copied"));
  m_->addEvent(event("j", "/in/c", kFailure, "new"));

  std::string content = testing::readFile(file("activity.jsonl"));
  // Before appending, the Manager ends the torn line with a line feed so that the new Event starts
  // a line of its own.
  EXPECT_EQ(content.substr(0, good.size() + torn.size() + 2), good + "\n" + torn + "\n");
  EXPECT_EQ(content.back(), '\n');
  reopen();
  auto events = m_->Events();
  // Three Events: the old failure, the copied success and the new failure; the torn line is
  // skipped on every reading.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Message, "new");
  EXPECT_EQ(events[1].Code, "copied");
  EXPECT_FALSE(m_->HasIssue("j", "/in/a"));
  EXPECT_TRUE(m_->HasIssue("j", "/in/c"));
  // Only the torn line is lost, and no blank line was added after a sound end.
  EXPECT_EQ(m_->skippedLines(), 1u);
}

TEST_F(ActivityTest, TextThatIsNotUtf8SurvivesTheLogWhole) {
  Event e = event("j", "/in/x\xff.pdf", kFailure, "bad \xc3 text \xEF\xBF\xBD", "transferFailed");
  e.File = "x\xff\xfe.pdf";
  m_->addEvent(e);
  // The file holds valid UTF-8: each lost byte as U+FFFD and its value, a
  // U+FFFD of the text as U+FFFD and "--".
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_NE(logLines()[0].find("x\xEF\xBF\xBD"
                               "FF\xEF\xBF\xBD"
                               "FE.pdf"),
            std::string::npos);
  EXPECT_NE(logLines()[0].find("text \xEF\xBF\xBD--"), std::string::npos);
  // After reopening, the escapes decode back to the original bytes, and the Issue key matches the
  // raw source.
  reopen();
  auto events = m_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].File, "x\xff\xfe.pdf");
  EXPECT_EQ(events[0].Message, "bad \xc3 text \xEF\xBF\xBD");
  EXPECT_EQ(m_->Stats().FailedAttemptsToday, 1);
  // The Issue keeps its key across the restart, so the next success closes it.
  EXPECT_TRUE(m_->HasIssue("j", "/in/x\xff.pdf"));
}

TEST_F(ActivityTest, StatsFollowTheLocalDate) {
  // One minute before the next local midnight.
  int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  LocalTime lt = localTime(secs);
  // Seconds since local midnight are subtracted, then a day is added; at 14:30:00 that is secs
  // minus 52200 plus 86400, the next midnight.
  int64_t midnight = secs - (lt.hour * 3600 + lt.minute * 60 + lt.second) + 86400;
  clock_.set(TimePoint(std::chrono::seconds(midnight - 60)));

  m_->addEvent(event("j", "/in/a", kSuccess));
  m_->addEvent(event("j", "/in/b", kFailure));
  m_->setCopying(+1);
  EXPECT_EQ(m_->Stats(), (Stats{0, 1, 1, 1, 1}));

  clock_.advance(2min);
  // Two minutes later it is a new local day: that day's counters start from zero, while the open
  // Issue and the running copy still show.
  EXPECT_EQ(m_->Stats(), (Stats{0, 1, 0, 0, 1}));
  m_->addEvent(event("j", "/in/c", kSuccess));
  m_->setCopying(-1);
  EXPECT_EQ(m_->Stats(), (Stats{0, 0, 1, 0, 1}));

  // The counters come back from the log.
  reopen();
  EXPECT_EQ(m_->Stats(), (Stats{0, 0, 1, 0, 1}));
  // Going back before midnight shows the previous day's counts again, rebuilt from the log's
  // timestamps.
  clock_.advance(-2min);
  EXPECT_EQ(m_->Stats(), (Stats{0, 0, 1, 1, 1}));
}

TEST_F(ActivityTest, AFullSignalQueueDropsWithoutWaiting) {
  for (int i = 0; i < 300; i++) m_->addEvent(event("j", "/in/" + std::to_string(i), kFailure));
  // setCopying also finds the queue full, and its Signal is dropped without blocking, while the
  // counter still changes.
  m_->setCopying(1);
  EXPECT_EQ(m_->signals().size(), Manager::kSignalCapacity);
  EXPECT_EQ(m_->Events().size(), 300u);
  EXPECT_EQ(m_->Stats().Copying, 1);
  // The first 256 are kept, in order.
  auto first = m_->signals().tryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Kind, SignalKind::kError);
  EXPECT_TRUE(first->Notify);
  // The first Signal kept is the first failure's, with Notify set and one Issue open.
  EXPECT_EQ(first->Open, 1);
}

TEST_F(ActivityTest, SetCopyingQueuesAStatusSignal) {
  m_->setCopying(1);
  m_->setCopying(1);
  m_->setCopying(-1);
  EXPECT_EQ(m_->Stats().Copying, 1);
  // Each call queues a kStatus Signal, the decrement included, so three are queued while Copying
  // nets to 1.
  for (int i = 0; i < 3; i++) EXPECT_EQ(m_->signals().tryPop().value().Kind, SignalKind::kStatus);
  EXPECT_FALSE(m_->signals().tryPop().has_value());
}

TEST_F(ActivityTest, ConcurrentEventsReachFileAndMemoryInTheSameOrder) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // Each thread uses its own Job ID, so all 200 keys differ and each opens an Issue.
        m_->addEvent(event("j" + std::to_string(t), "/in/" + std::to_string(i), kFailure,
                           std::to_string(t) + ":" + std::to_string(i)));
        // Reads of Issues() run alongside the appends from the other threads.
        if (i % 10 == 0) m_->Issues();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto events = m_->Events();
  auto lines = logLines();
  ASSERT_EQ(events.size(), 200u);
  ASSERT_EQ(lines.size(), 200u);
  for (size_t i = 0; i < lines.size(); i++) {
    // Memory is newest first, so line i must equal event 199 - i for file and memory to hold the
    // same order.
    ASSERT_EQ(lines[i], encodeEvent(events[199 - i])) << i;
  }
  EXPECT_EQ(m_->Issues().size(), 200u);
  // Each Job's first Issue notified; the others fell in its cooldown.
  int notified = 0;
  while (auto s = m_->signals().tryPop()) notified += s->Notify;
  // The clock never moves, so after each Job's first notification the rest fall in its cooldown:
  // one notification per Job, four in all.
  EXPECT_EQ(notified, 4);
}

}  // namespace
}  // namespace brantel
