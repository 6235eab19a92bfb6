#include "core/activity_checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include "core/data_folder.h"
#include "core/history.h"
#include "core/manager.h"
#include "core/records_json.h"
#include "core/times.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::FakeClock;
using testing::FaultEnv;
using testing::Op;
using testing::TempDir;

constexpr int64_t kDay = 86400;
// 2026-03-01 12:00:00 UTC, where the fake clock starts.
constexpr int64_t kStart = 1772366400;

std::string timeAt(int64_t unixSeconds) {
  return rfc3339Local(TimePoint(std::chrono::seconds(unixSeconds)));
}

// One activity line as the program writes it, with a line feed.
std::string line(int64_t at, const char* status, const std::string& file, const char* job = "j1",
                 const std::string& message = "") {
  Event e;
  e.JobID = job;
  e.Job = "Daily";
  e.Source = "/src/" + file;
  e.File = file;
  e.Time = timeAt(at);
  e.Status = status;
  e.Message = message;
  return encodeEvent(e) + "\n";
}

// An Event of Job j1 about the source file, as a worker offers it.
Event event(const char* status, const std::string& file) {
  Event e;
  e.JobID = "j1";
  e.Job = "Daily";
  e.Source = "/src/" + file;
  e.File = file;
  e.Time = timeAt(kStart);
  e.Status = status;
  return e;
}

// A history over three days: Issues opened, updated and closed, Events of
// other Jobs, an undated Event and unreadable lines.
std::string history(int64_t from, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    const int64_t at = from + i * 600;
    const std::string file = "f" + std::to_string(i % 7);
    switch (i % 5) {
      case 0:
      case 3:
        out += line(at, kFailure, file, i % 2 ? "j1" : "j2", "denied " + std::to_string(i));
        break;
      case 1:
        out += line(at, kSuccess, file, "j1");
        break;
      case 2:
        out += line(at, kSkipped, file, "j2");
        break;
      default:
        if (i % 10 == 4) {
          out += "not json\n";
        } else {
          std::string dated = line(at, kSuccess, "u" + std::to_string(i), "");
          size_t t = dated.find(timeAt(at));
          out += dated.replace(t, timeAt(at).size(), "soon");  // counts for no day
        }
    }
  }
  return out;
}

// What a start shows of the log: the Events, the Issues in a fixed order,
// the unreadable lines and the counters of each day asked for.
struct Seen {
  std::vector<Event> events;
  std::vector<Issue> issues;
  size_t skipped = 0;
  std::vector<Stats> days;
  bool operator==(const Seen&) const = default;
};

class ActivityCheckpointTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.at("Brantel"); }
  std::string logPath() const { return dataFilePath(dir(), DataFile::kActivity); }
  std::string checkpointPath() const { return dataFilePath(dir(), DataFile::kCheckpoint); }

  std::unique_ptr<Manager> open(const std::string& data) {
    return testing::openManager(data, &env_, &clock_);
  }

  Seen see(const std::string& data, size_t* replayed = nullptr) {
    Seen out;
    {
      auto m = open(data);
      if (m == nullptr) return out;
      if (replayed != nullptr) *replayed = m->replayedLines();
      out.events = m->Events();
      out.issues = m->Issues();
      std::sort(out.issues.begin(), out.issues.end(), [](const Issue& a, const Issue& b) {
        return std::tie(a.JobID, a.Source) < std::tie(b.JobID, b.Source);
      });
      out.skipped = m->skippedLines();
      const TimePoint was = clock_.now();
      for (int d = -1; d <= 4; d++) {
        clock_.set(TimePoint(std::chrono::seconds(kStart + d * kDay)));
        out.days.push_back(m->Stats());
      }
      clock_.set(was);
    }
    return out;
  }

  // What reading the whole log gives: the same bytes in a folder of their
  // own, without a checkpoint.
  Seen fullReplay() {
    const std::string other = tmp_.at("full");
    std::filesystem::remove_all(other);
    std::filesystem::create_directories(other);
    if (testing::exists(logPath())) {
      testing::writeFile(dataFilePath(other, DataFile::kActivity), testing::readFile(logPath()));
    }
    return see(other);
  }

  TempDir tmp_;
  FaultEnv env_;
  FakeClock clock_;
};

TEST_F(ActivityCheckpointTest, CheckpointedStartGivesWhatTheWholeLogGives) {
  const std::string before = history(kStart - kDay, 400);
  const std::string more = history(kStart + kDay / 2, 700);
  auto append = [&](const std::string& text) {
    testing::writeFile(logPath(), testing::readFile(logPath()) + text);
  };
  auto replace = [&](const std::string& text) {
    std::filesystem::remove(logPath());
    testing::writeFile(logPath(), text);
  };
  // Same length, another byte in the middle, written in place.
  auto editInPlace = [&] {
    std::string text = testing::readFile(logPath());
    size_t at = text.find("denied", text.size() / 2);
    text[at] = 'D';
    FILE* f = std::fopen(logPath().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  auto flipCheckpointByte = [&](size_t fromEnd) {
    std::string text = testing::readFile(checkpointPath());
    text[text.size() - fromEnd] ^= 1;
    testing::writeFile(checkpointPath(), text);
  };

  // Whether the start uses the checkpoint (and reads only the lines after
  // the first 400) or reads the whole log.
  enum Resumes { kYes, kNo, kEither };
  struct Case {
    const char* name;
    std::function<void()> change;  // done to the folder after the first start
    Resumes resumes;
  } cases[] = {
      {"unchanged", [] {}, kYes},
      {"a few lines appended", [&] { append(more.substr(0, more.find('\n', 2000) + 1)); }, kYes},
      {"many lines appended, the recent ones all new", [&] { append(more); }, kYes},
      {"appended after a line left unended", [&] { append("{\"jobId\":\"j1\"\n" + more); }, kYes},
      {"truncated to a line's end", [&] { replace(before.substr(0, before.find('\n', 9000) + 1)); },
       kNo},
      {"truncated, then grown past the checkpoint",
       [&] { replace(before.substr(0, before.find('\n', 9000) + 1) + more); }, kNo},
      {"rewritten in place, same length", editInPlace, kNo},
      {"rewritten in place, then appended",
       [&] {
         editInPlace();
         append(more);
       },
       kNo},
      {"replaced by another log of the same length",
       [&] {
         std::string text = before;
         std::replace(text.begin(), text.end(), 'f', 'g');
         replace(text);
       },
       kNo},
      // The file may get the same number back, and its time may not move.
      {"replaced by a copy of itself", [&] { replace(testing::readFile(logPath())); }, kEither},
      {"removed", [&] { std::filesystem::remove(logPath()); }, kNo},
      {"checkpoint damaged in its body", [&] { flipCheckpointByte(200); }, kNo},
      {"checkpoint damaged in its check", [&] { flipCheckpointByte(6); }, kNo},
      {"checkpoint cut short",
       [&] {
         std::string text = testing::readFile(checkpointPath());
         testing::writeFile(checkpointPath(), text.substr(0, text.size() / 2));
       },
       kNo},
      {"checkpoint empty", [&] { testing::writeFile(checkpointPath(), ""); }, kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    testing::writeFile(logPath(), before);
    see(dir());  // reads the whole log and leaves a checkpoint at shutdown
    ASSERT_TRUE(testing::exists(checkpointPath()));
    c.change();

    const Seen want = fullReplay();
    size_t replayed = 0;
    const Seen got = see(dir(), &replayed);
    EXPECT_EQ(got, want);
    size_t lines = 0;
    if (testing::exists(logPath())) {
      std::string text = testing::readFile(logPath());
      lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    if (c.resumes == kYes) {
      EXPECT_EQ(replayed, lines - 400);
    } else if (c.resumes == kNo) {
      EXPECT_EQ(replayed, lines);
    }
  }
}

TEST_F(ActivityCheckpointTest, DayCountersFollowTheZoneOfTheStartThatReadsThem) {
  // Two starts in different zones must count each Event for the day it has
  // in the zone of the start, as a reading of the whole log would.
#if defined(_WIN32)
  GTEST_SKIP() << "the zone comes from the system's settings";
#else
  const char* was = std::getenv("TZ");
  const std::string saved = was ? was : "";
  auto setZone = [](const char* tz) {
    if (tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", tz, 1);
    }
    tzset();
  };
  std::filesystem::create_directories(dir());
  // Events around midnight UTC of 2026-03-02.
  std::string text;
  for (int i = -12; i < 12; i++) text += line(kStart + 12 * 3600 + i * 1800, kSuccess, "a", "");
  testing::writeFile(logPath(), text);

  setZone("UTC0");
  see(dir());
  setZone("EST5");
  const Seen want = fullReplay();
  size_t replayed = 1;
  const Seen got = see(dir(), &replayed);
  setZone(was ? saved.c_str() : nullptr);
  EXPECT_EQ(replayed, 0u);
  EXPECT_EQ(got, want);
  // 18:00 to 05:30 UTC: in New York all but two fall on the first day.
  EXPECT_EQ(want.days[1].SuccessToday, 22);
#endif
}

TEST_F(ActivityCheckpointTest, CheckpointsAreWrittenAsTimePassesAndAfterACrashTheTailIsRead) {
  std::filesystem::create_directories(dir());
  testing::writeFile(logPath(), history(kStart - kDay, 50));
  std::string written;
  {
    History h(&env_, &clock_, dir());
    ASSERT_TRUE(h.open().ok());
    Event e = event(kSuccess, "f1");
    clock_.advance(History::kEveryTime - 1s);
    h.append(e, {});
    h.waitIdle();
    EXPECT_FALSE(testing::exists(checkpointPath()));
    clock_.advance(1s);
    h.append(e, {});
    h.waitIdle();
    ASSERT_TRUE(testing::exists(checkpointPath()));
    written = testing::readFile(checkpointPath());
    e = event(kFailure, "f2");
    h.append(e, {});
  }
  // As if the process had ended before its shutdown: the checkpoint covers
  // all but the last line.
  testing::writeFile(checkpointPath(), written);
  const Seen want = fullReplay();
  size_t replayed = 0;
  EXPECT_EQ(see(dir(), &replayed), want);
  EXPECT_EQ(replayed, 1u);
}

TEST_F(ActivityCheckpointTest, ALongReadingOrManyLinesAskForACheckpointAtOnce) {
  struct Case {
    const char* name;
    size_t read;      // lines the start reads
    size_t appended;  // lines appended after it
    bool written;     // before the shutdown
  } cases[] = {
      {"a short reading", History::kEveryLines - 1, 0, false},
      {"a long reading", History::kEveryLines, 0, true},
      {"a short reading and one line more", History::kEveryLines - 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    testing::writeFile(logPath(), history(kStart - kDay, static_cast<int>(c.read)));
    History h(&env_, &clock_, dir());
    ASSERT_TRUE(h.open().ok());
    EXPECT_EQ(h.replayedLines(), c.read);
    for (size_t i = 0; i < c.appended; i++) {
      Event e = event(kSuccess, "new");
      h.append(e, {});
    }
    h.waitIdle();
    ASSERT_EQ(testing::exists(checkpointPath()), c.written);
    if (!c.written) continue;
    // It covers every line.
    CheckpointData cp;
    ASSERT_TRUE(decodeCheckpoint(testing::readFile(checkpointPath()), &cp).ok());
    EXPECT_EQ(cp.mark.offset, static_cast<int64_t>(testing::readFile(logPath()).size()));
  }
}

TEST_F(ActivityCheckpointTest, AppendsAndReadersGoOnWhileTheCheckpointIsWritten) {
  std::filesystem::create_directories(dir());
  testing::writeFile(logPath(), history(kStart - kDay, 50));
  std::atomic<bool> armed{false};
  testing::GateEnv gate(
      [&](const std::string& p) { return armed && p.rfind(checkpointPath(), 0) == 0; });
  std::string written;
  {
    History h(&gate, &clock_, dir());
    ASSERT_TRUE(h.open().ok());
    armed = true;
    clock_.advance(History::kEveryTime);
    // Each step runs on a thread of its own, so one that waits for the held
    // write fails the test instead of hanging it.
    auto first = std::async(std::launch::async, [&] {
      Event e = event(kFailure, "first");
      h.append(e, {});
    });
    ASSERT_TRUE(gate.waitUntilHeld());
    EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
    auto more = std::async(std::launch::async, [&] {
      for (const char* file : {"a", "b", "c"}) {
        Event e = event(kFailure, file);
        h.append(e, {});
      }
      (void)h.Events();
      (void)h.Issues();
      (void)h.counts();
      (void)h.HasIssue("j1", "/src/a");
    });
    EXPECT_EQ(more.wait_for(10s), std::future_status::ready);
    gate.release();
    first.wait();
    more.wait();
    h.waitIdle();
    written = testing::readFile(checkpointPath());
  }
  // The checkpoint holds the state and the end of the log as they were when
  // it was asked for: a start from it reads the three lines after it.
  testing::writeFile(checkpointPath(), written);
  const Seen want = fullReplay();
  size_t replayed = 0;
  EXPECT_EQ(see(dir(), &replayed), want);
  EXPECT_EQ(replayed, 3u);
}

// A data folder on a full disk: the checkpoint's thread fails its write,
// leaves no file behind, and writes the next one that is due; the log and the
// Events are untouched by that failure.
TEST_F(ActivityCheckpointTest, AFailedCheckpointWriteLeavesNothingAndTheNextOneIsWritten) {
  std::filesystem::create_directories(dir());
  testing::writeFile(logPath(), history(kStart - kDay, 50));
  History h(&env_, &clock_, dir());
  ASSERT_TRUE(h.open().ok());
  env_.failAt(Op::kWrite, 1, "No space left on device",
              [&](const std::string& p) { return p.rfind(checkpointPath(), 0) == 0; });
  clock_.advance(History::kEveryTime);
  Event first = event(kFailure, "first");
  h.append(first, {});
  h.waitIdle();
  EXPECT_EQ(first.Message.find("LOG WRITE FAILED"), std::string::npos);
  EXPECT_EQ(testing::listNames(dir()), std::vector<std::string>{"activity.jsonl"});

  env_.clear();
  clock_.advance(History::kEveryTime);
  Event second = event(kFailure, "second");
  h.append(second, {});
  h.waitIdle();
  ASSERT_TRUE(testing::exists(checkpointPath()));
  CheckpointData cp;
  ASSERT_TRUE(decodeCheckpoint(testing::readFile(checkpointPath()), &cp).ok());
  EXPECT_EQ(cp.mark.offset, static_cast<int64_t>(testing::readFile(logPath()).size()));
}

TEST_F(ActivityCheckpointTest, NoCheckpointHoldsWhatTheLogMissed) {
  // A failed append leaves memory with an Event that the log lacks (and a
  // changed message); a checkpoint of that memory would differ from the log.
  std::filesystem::create_directories(dir());
  testing::writeFile(logPath(), history(kStart - kDay, 30));
  see(dir());
  {
    auto m = open(dir());
    ASSERT_NE(m, nullptr);
    Event e;
    e.JobID = "j1";
    e.Source = "/src/lost";
    e.Status = kFailure;
    env_.failAt(Op::kWrite, 1, "disk full", [&](const std::string& p) { return p == logPath(); });
    m->addEvent(e);
    env_.clear();
    e.Source = "/src/kept";
    m->addEvent(e);
    ASSERT_EQ(m->Issues().size(), fullReplay().issues.size() + 1);  // the lost one
  }
  EXPECT_EQ(see(dir()), fullReplay());
}

TEST(MarkLogTest, TellsTheMarkedBytesApart) {
  TempDir tmp;
  const std::string path = tmp.at("log");
  // Longer than the digested places together, so that most bytes are not
  // digested: a change there is caught by the time of a log that ends at
  // the mark.
  std::string text;
  while (text.size() < 4 * 1024 * 1024) text += line(kStart + text.size(), kSuccess, "x");
  testing::writeFile(path, text);
  Env* env = Env::Default();
  LogMark a, b;
  ASSERT_TRUE(markLog(env, path, static_cast<int64_t>(text.size()), true, &a).ok());
  EXPECT_NE(a.modified, 0);
  ASSERT_TRUE(markLog(env, path, static_cast<int64_t>(text.size()), false, &b).ok());
  EXPECT_EQ(a, b);

  const int64_t mid = static_cast<int64_t>(text.find('\n', text.size() / 2) + 1);
  EXPECT_FALSE(markLog(env, path, mid - 1, false, &b).ok());  // not at a line's end
  EXPECT_FALSE(markLog(env, path, mid, true, &b).ok());       // lines after the mark
  EXPECT_FALSE(markLog(env, path, static_cast<int64_t>(text.size()) + 1, false, &b).ok());
  ASSERT_TRUE(markLog(env, path, mid, false, &b).ok());
  EXPECT_EQ(b.modified, 0);
  EXPECT_NE(b.digest, a.digest);
}

TEST(CheckpointFileTest, RoundTripsAndRefusesEveryDamagedByte) {
  CheckpointData c;
  c.mark = {1234, {7, 1ull << 63}, std::string(64, 'a'), 99};
  c.skipped = 3;
  Event e;
  e.JobID = "j";
  e.Source = "/s/\xff\xfe";  // bytes that are not UTF-8 keep their value
  e.Message = "m\n\"";
  e.Bytes = 1LL << 40;
  c.state.recent = {e, e};
  c.state.issues = {Issue{"j", "n", "f", "/s/\xff", "c", "m", "a", "b"}};
  c.state.quarters = {{-5, {1, 2}}, {1966000, {3, 0}}};
  c.state.undated = {4, 5};
  const std::string text = encodeCheckpoint(c);
  CheckpointData back;
  ASSERT_TRUE(decodeCheckpoint(text, &back).ok());
  EXPECT_EQ(back.mark, c.mark);
  EXPECT_EQ(back.skipped, c.skipped);
  EXPECT_EQ(back.state, c.state);

  for (size_t i = 0; i < text.size(); i++) {
    std::string bad = text;
    bad[i] ^= 0x20;
    EXPECT_FALSE(decodeCheckpoint(bad, &back).ok()) << "byte " << i;
  }
  EXPECT_FALSE(decodeCheckpoint(text.substr(0, text.size() - 1), &back).ok());
}

}  // namespace
}  // namespace brantel
