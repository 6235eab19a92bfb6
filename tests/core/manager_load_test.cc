/*
 * Tests how Manager::NewManager opens a data folder: defaults when files are missing, reading
 * language and alert settings, failing start-up on bad or unreadable files without touching them,
 * a one-time upgrade of older member names in jobs.json and state.json behind a byte-exact .v1
 * backup, and replay of activity.jsonl into events, issues and stats. A fixture holds a temporary
 * folder, a FaultEnv that can fail or count file operations, and a fake clock, and opens Managers
 * on them. Counting creates and renames on a reopen is how the tests prove that nothing was
 * written.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/data_folder.h"
#include "core/manager.h"
#include "core/records_json.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace brantel {

// The data folder of the first version (tests/data/older), built into the
// program by tests/CMakeLists.txt.
std::string_view older_jobs_json();
std::string_view older_state_json();
std::string_view older_activity_jsonl();

namespace {

using testing::FakeClock;
using testing::FaultEnv;
using testing::Op;
using testing::TempDir;

// A fault set to fire at call number 1 << 30 is not reached by these tests, so the rule serves to
// make env.calls count that operation.
constexpr int kNever = 1 << 30;  // a fault rule that only counts calls

// One activity line as the program writes it.
std::string line(const std::string& jobId, const std::string& source, const std::string& time,
                 const std::string& status, const std::string& message = "") {
  // The job name is fixed and the file is the source's base name; encoding through encodeEvent
  // makes replay read exactly the shape that is written.
  Event e;
  e.JobID = jobId;
  e.Source = source;
  e.Time = time;
  e.Job = "Daily";
  e.Status = status;
  e.File = std::string(baseName(source));
  e.Message = message;
  return encodeEvent(e);
}

class ManagerLoadTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.at("Brantel"); }
  std::string file(const char* name) const { return joinPath(dir(), name); }
  void put(const char* name, const std::string& content) {
    testing::writeFile(file(name), content);
  }

  // Every open shares env_ and clock_, so fault rules set on env_ hold across opens until
  // env_.clear().
  Status open(std::unique_ptr<Manager>* m) {
    return Manager::NewManager(dir(), m, Manager::Options{&env_, &clock_});
  }
  // A failed open is reported through EXPECT and the still-null pointer is returned, so callers
  // follow with ASSERT_NE to stop.
  std::unique_ptr<Manager> mustOpen() {
    std::unique_ptr<Manager> m;
    Status s = open(&m);
    EXPECT_TRUE(s.ok()) << s.message();
    return m;
  }
  // A time on the fake clock's day, as the log writes it.
  std::string now() { return rfc3339Local(clock_.now()); }

  // One folder, env and clock per test; tests that need a fresh folder per case make their own
  // TempDir and FaultEnv.
  TempDir tmp_;
  FaultEnv env_;
  FakeClock clock_;
};

TEST_F(ManagerLoadTest, MissingOrEmptyFolderGivesDefaultsAndWritesNothing) {
  // Runs with a folder two parents deep that does not exist and with an existing empty folder;
  // both must give defaults and create no file.
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "empty folder" : "missing folder");
    TempDir tmp;
    std::string data = joinPath(tmp.path(), create ? "Brantel" : "a/b/Brantel");
    if (create) std::filesystem::create_directories(data);
    FaultEnv env;
    env.failAt(Op::kCreate, kNever);
    env.failAt(Op::kRename, kNever);
    std::unique_ptr<Manager> m;
    m = testing::openManager(data, &env, &clock_);
    ASSERT_NE(m, nullptr);

    EXPECT_TRUE(std::filesystem::is_directory(data));
    // Only a folder the Manager made itself, and only on POSIX, must be owner rwx with nothing for
    // group or others.
    if (!create && nativePathStyle() == PathStyle::kPosix) {
      auto perms = std::filesystem::status(data).permissions();
      EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    }
    EXPECT_TRUE(testing::listNames(data).empty());
    EXPECT_EQ(env.calls(Op::kCreate), 0);
    EXPECT_EQ(env.calls(Op::kRename), 0);

    // Defaults: language "tr", alerts on for errors and recovery with a cooldown of 5 minutes.
    EXPECT_EQ(m->Language(), "tr");
    EXPECT_EQ(m->AlertSettings(), (AlertSettings{true, true, 5}));
    EXPECT_TRUE(m->Jobs().empty());
    EXPECT_TRUE(m->Events().empty());
    EXPECT_TRUE(m->Issues().empty());
    EXPECT_EQ(m->Stats(), Stats{});
    EXPECT_EQ(m->signals().size(), 0u);
  }
}

TEST_F(ManagerLoadTest, LanguageFile) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"({"language":"fr"})", "tr"}, {R"({"language":"de"})", "de"},
      {R"({"language":"en"})", "en"}, {R"({"language":"DE"})", "tr"},
      {R"({"language":""})", "tr"},   {R"({"other":1})", "tr"},
      {R"({"language":null})", "tr"}, {"null", "tr"},
  };
  // Of these, "de" and "en" are kept; an unknown code, another letter case, an empty string, a
  // missing member, null and a null document all fall back to "tr".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    put("language.json", c.content);
    auto m = mustOpen();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Language(), c.want);
  }
}

TEST_F(ManagerLoadTest, AlertsFileIsReadOverTheDefaultsAndTheCooldownIsCorrected) {
  struct Case {
    const char* content;
    AlertSettings want;
  } cases[] = {
      {R"({"errors":false})", {false, true, 5}},
      {R"({"recovery":false,"cooldownMinutes":30})", {true, false, 30}},
      {R"({"cooldownMinutes":0})", {true, true, 5}},
      {R"({"cooldownMinutes":121})", {true, true, 5}},
      {R"({"cooldownMinutes":-7})", {true, true, 5}},
      {R"({"cooldownMinutes":120})", {true, true, 120}},
      {R"({"cooldownMinutes":1})", {true, true, 1}},
      {R"({"errors":null,"sound":true})", {true, true, 5}},
  };
  // Members are laid over the defaults one by one; a cooldown of 0, 121 or -7 goes back to 5 while
  // the ends 1 and 120 stand, and a null errors or an unknown member leaves the defaults.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    put("alerts.json", c.content);
    auto m = mustOpen();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->AlertSettings(), c.want);
  }
  // The corrected value lives in memory only; the file is not rewritten.
  EXPECT_EQ(testing::readFile(file("alerts.json")), R"({"errors":null,"sound":true})");
}

TEST_F(ManagerLoadTest, UnreadableOrInvalidFilesFailStartUpWithTheReadersError) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"language.json", "{\"language\":"},
      {"language.json", "{\"language\":5}"},
      {"language.json", "[\"de\"]"},
      {"alerts.json", "not json"},
      {"alerts.json", "{\"cooldownMinutes\":\"5\"}"},
      {"alerts.json", "{\"errors\":1}"},
      {"jobs.json", "[{\"id\":\"a\"},"},
      {"jobs.json", "{\"id\":\"a\"}"},
      {"jobs.json", "[{\"enabled\":\"yes\"}]"},
      {"state.json", "{\"done\":{\"j\":{\"/in/a\":{\"bytes\":\"1\"}}}}"},
      {"state.json", "{\"initialized\":{\"j\":1}}"},
      {"state.json", "{\"done\":{\"j\":{\"/in/a\":{\"mtime\":5,\"size\":\"10\"}}}}"},
      {"state.json", "{\"done\":"},
  };
  // Each case has its own folder holding just the bad file; a wrong type fails as surely as a
  // syntax error, and the folder must end with that one file, byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.content);
    TempDir tmp;
    std::string data = joinPath(tmp.path(), "Brantel");
    testing::writeFile(joinPath(data, c.name), c.content);
    std::unique_ptr<Manager> m;
    Status s = Manager::NewManager(data, &m, {&env_, &clock_});
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(s.message().empty());
    // Nothing is repaired or replaced.
    EXPECT_EQ(testing::listNames(data), std::vector<std::string>{c.name});
    EXPECT_EQ(testing::readFile(joinPath(data, c.name)), c.content);
  }

  // A syntax error reaches the user with the reader's own text.
  put("jobs.json", "[1,");
  // The expected text comes from running the same parser on the same bytes, so the check holds
  // whatever wording the JSON library uses.
  nlohmann::json ignored;
  Status want = parseJsonDocument("[1,", &ignored);
  std::unique_ptr<Manager> m;
  Status s = open(&m);
  EXPECT_EQ(s.message(), want.message());
}

TEST_F(ManagerLoadTest, FailuresOfTheFileSystemFailStartUpUnchanged) {
  const char* names[] = {"language.json", "alerts.json", "jobs.json", "state.json",
                         "activity.jsonl"};
  // For each of the five files, failing the open or the read of just that file, matched by base
  // name, must fail start-up with the env's message passed through.
  for (const char* name : names) {
    for (Op op : {Op::kOpenRead, Op::kRead}) {
      SCOPED_TRACE(std::string(name) + (op == Op::kOpenRead ? " open" : " read"));
      TempDir tmp;
      std::string data = joinPath(tmp.path(), "Brantel");
      testing::writeFile(joinPath(data, name), "{}");
      FaultEnv env;
      env.failAlways(op, "permission denied",
                     [&](const std::string& p) { return baseName(p) == name; });
      std::unique_ptr<Manager> m;
      Status s = Manager::NewManager(data, &m, {&env, &clock_});
      EXPECT_EQ(s.message(), "permission denied");
    }
  }
  // A data folder that cannot be made fails start-up with the mkdir error.
  env_.failAlways(Op::kMkdir, "mkdir denied");
  std::unique_ptr<Manager> m;
  EXPECT_EQ(open(&m).message(), "mkdir denied");
}

TEST_F(ManagerLoadTest, OlderJobMembersAreUpgradedOnceWithAByteExactBackup) {
  // The first Job has only older names; the second has both, and "recursive" false decides over
  // "subfolders" true, while "sha" true stands over "verifySha" false.
  const std::string original =
      "[\n {\"id\":\"a1\",\"name\":\"Old\",\"subfolders\":true,\"verifySha\":true,"
      "\"enabled\":true},\n {\"id\":\"b2\",\"recursive\":false,\"subfolders\":true,"
      "\"sha\":true,\"verifySha\":false}\n]\n";
  put("jobs.json", original);
  {
    auto m = mustOpen();
    ASSERT_NE(m, nullptr);
    auto jobs = m->Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(jobs[0].Recursive);
    EXPECT_TRUE(jobs[0].SHA);
    EXPECT_TRUE(jobs[0].Enabled);
    EXPECT_FALSE(jobs[1].Recursive);  // "recursive" wins over "subfolders"
    EXPECT_TRUE(jobs[1].SHA);
  }
  // The old text lands unchanged in jobs.v1.json, and the folder holds just that backup and the
  // rewritten jobs.json.
  EXPECT_EQ(testing::readFile(file("jobs.v1.json")), original);
  std::string rewritten = testing::readFile(file("jobs.json"));
  EXPECT_EQ(rewritten.find("subfolders"), std::string::npos);
  EXPECT_EQ(rewritten.find("verifySha"), std::string::npos);
  nlohmann::json v;
  ASSERT_TRUE(parseJsonDocument(rewritten, &v).ok());
  EXPECT_EQ(v[0]["recursive"], true);
  EXPECT_EQ(v[0]["sha"], true);
  EXPECT_EQ(testing::listNames(dir()), (std::vector<std::string>{"jobs.json", "jobs.v1.json"}));

  // A second start finds nothing to upgrade and writes nothing.
  env_.failAt(Op::kCreate, kNever);
  env_.failAt(Op::kRename, kNever);
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Jobs()[0].Recursive);
  // The second open makes no create or rename, and jobs.json keeps the bytes the first one wrote.
  EXPECT_EQ(env_.calls(Op::kCreate), 0);
  EXPECT_EQ(env_.calls(Op::kRename), 0);
  EXPECT_EQ(testing::readFile(file("jobs.json")), rewritten);
}

TEST_F(ManagerLoadTest, JobsInTheCurrentFormAreNotRewritten) {
  const char* contents[] = {
      R"([{"id":"a","recursive":false,"subfolders":true,"sha":false,"verifySha":true}])",
      R"([{"id":"a","recursive":true}])",
      "[]",
      "null",
  };
  // Current names beside older ones, an empty array and null all give no rewrite and no backup.
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    put("jobs.json", content);
    // The count must stay at zero through every case, since none of them writes.
    env_.failAt(Op::kCreate, kNever);
    auto m = mustOpen();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(env_.calls(Op::kCreate), 0);
    EXPECT_EQ(testing::readFile(file("jobs.json")), content);
    EXPECT_FALSE(testing::exists(file("jobs.v1.json")));
  }
}

TEST_F(ManagerLoadTest, AnOlderMemberThatIsNotABooleanStillCountsAsAnUpgrade) {
  // The older values are not booleans, so both settings come out false, yet the members still
  // count as older: a backup is made and the rewrite drops them.
  put("jobs.json", R"([{"id":"a","subfolders":"yes","verifySha":null}])");
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->Jobs()[0].Recursive);
  EXPECT_FALSE(m->Jobs()[0].SHA);
  EXPECT_TRUE(testing::exists(file("jobs.v1.json")));
  EXPECT_EQ(testing::readFile(file("jobs.json")).find("subfolders"), std::string::npos);
}

TEST_F(ManagerLoadTest, AnExistingBackupIsNeverReplaced) {
  // The upgrade still rewrites jobs.json, but the backup already present keeps its bytes.
  put("jobs.v1.json", "first backup");
  put("jobs.json", R"([{"id":"a","subfolders":true}])");
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Jobs()[0].Recursive);
  EXPECT_EQ(testing::readFile(file("jobs.v1.json")), "first backup");
  EXPECT_EQ(testing::readFile(file("jobs.json")).find("subfolders"), std::string::npos);
}

TEST_F(ManagerLoadTest, AFailedBackupFailsStartUpAndLeavesNoPartialBackup) {
  const std::string original = R"([{"id":"a","name":"Old","subfolders":true}])";
  auto isBackup = [](const std::string& p) { return baseName(p) == "jobs.v1.json"; };
  // Create, short write, sync and close of the backup are failed one at a time; a short write
  // reports "short write" in place of the rule's text, and no part of a backup may remain, so the
  // next clean start can make it again.
  for (Op op : {Op::kCreate, Op::kShortWrite, Op::kSync, Op::kClose}) {
    SCOPED_TRACE(static_cast<int>(op));
    put("jobs.json", original);
    env_.clear();
    env_.failAlways(op, "disk full", isBackup);
    std::unique_ptr<Manager> m;
    Status s = open(&m);
    EXPECT_EQ(s.message(), op == Op::kShortWrite ? "short write" : "disk full");
    EXPECT_EQ(testing::readFile(file("jobs.json")), original);
    EXPECT_FALSE(testing::exists(file("jobs.v1.json")));
  }
  // The next start makes the backup from the untouched original.
  env_.clear();
  ASSERT_NE(mustOpen(), nullptr);
  EXPECT_EQ(testing::readFile(file("jobs.v1.json")), original);
}

TEST_F(ManagerLoadTest, AFailedRewriteFailsStartUpAfterTheBackup) {
  const std::string original = R"([{"id":"a","subfolders":true}])";
  put("jobs.json", original);
  // The backup is in place when the failing rename stops the rewrite, and jobs.json keeps its
  // original bytes.
  env_.failAlways(Op::kRename, "rename denied");
  std::unique_ptr<Manager> m;
  EXPECT_EQ(open(&m).message(), "rename denied");
  EXPECT_EQ(testing::readFile(file("jobs.json")), original);
  EXPECT_EQ(testing::readFile(file("jobs.v1.json")), original);
}

TEST_F(ManagerLoadTest, AJobsUpgradeStaysWhenTheStateFails) {
  put("jobs.json", R"([{"id":"a","subfolders":true}])");
  // The jobs upgrade is already on disk when the broken state.json fails start-up, and it is not
  // undone.
  put("state.json", "{");
  std::unique_ptr<Manager> m;
  EXPECT_FALSE(open(&m).ok());
  EXPECT_EQ(testing::readFile(file("jobs.json")).find("subfolders"), std::string::npos);
  EXPECT_TRUE(testing::exists(file("jobs.v1.json")));
}

TEST_F(ManagerLoadTest, OlderStampsAreUpgradedWithTheirValuesUnchanged) {
  // Stamps read as {size, modified, target, ignored}: "/in/old" has only older names, "/in/new"
  // only current ones, and in "/in/mixed" the older size 3 and mtime 4 win over bytes 99 and
  // modified 98.
  const std::string original = R"({
  "initialized": {"j": true},
  "done": {
    "j": {
      "/in/old": {"size": 10, "mtime": 5, "destination": "D", "ignored": true},
      "/in/mixed": {"bytes": 99, "modified": 98, "size": 3, "mtime": 4},
      "/in/new": {"bytes": 7, "modified": 8, "target": "/out/new", "ignored": false}
    },
    "k": {}
  }
})";
  put("state.json", original);
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);
  Stamp x;
  ASSERT_TRUE(m->oldStamp("j", "/in/old", &x));
  EXPECT_EQ(x, (Stamp{10, 5, "D", true}));
  ASSERT_TRUE(m->oldStamp("j", "/in/mixed", &x));
  EXPECT_EQ(x, (Stamp{3, 4, "", false}));
  ASSERT_TRUE(m->oldStamp("j", "/in/new", &x));
  EXPECT_EQ(x, (Stamp{7, 8, "/out/new", false}));

  EXPECT_EQ(testing::readFile(file("state.v1.json")), original);
  nlohmann::json v;
  ASSERT_TRUE(parseJsonDocument(testing::readFile(file("state.json")), &v).ok());
  // Reading the rewrite back through readState shows that Initialized and every job, even the
  // empty "k", survive, and no "mtime" remains.
  State saved;
  ASSERT_TRUE(readState(v, &saved).ok());
  EXPECT_EQ(saved.Initialized, (std::map<std::string, bool>{{"j", true}}));
  EXPECT_EQ(saved.Done["j"]["/in/old"], (Stamp{10, 5, "D", true}));
  EXPECT_EQ(saved.Done["j"]["/in/new"], (Stamp{7, 8, "/out/new", false}));
  EXPECT_TRUE(saved.Done.count("k"));
  EXPECT_EQ(v.dump().find("mtime"), std::string::npos);

  // Current entries alone cause no rewrite.
  std::string current = testing::readFile(file("state.json"));
  // A state.json already in the current form gives no create on the next open.
  env_.failAt(Op::kCreate, kNever);
  ASSERT_NE(mustOpen(), nullptr);
  EXPECT_EQ(env_.calls(Op::kCreate), 0);
  EXPECT_EQ(testing::readFile(file("state.json")), current);
}

TEST_F(ManagerLoadTest, ReplayKeepsTheLast500EventsAndCountsThemAll) {
  // A broken line follows entries 0, 100, ..., 500 and the file ends in an unended broken line;
  // replay skips them, keeps the newest 500 events (m500 first, m1 last, m0 dropped) and still
  // counts all 501 failures, each on its own source, as issues, attempts today and open errors.
  std::string log;
  for (int i = 0; i < 501; i++) {
    log += line("j", "/in/f" + std::to_string(i), now(), kFailure, "m" + std::to_string(i)) + "\n";
    if (i % 100 == 0) log += "{\"job\":\"broken\",\n";
  }
  put("activity.jsonl", log + "{\"job\":\"last, broken\"");
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);
  auto events = m->Events();
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front().Message, "m500");
  EXPECT_EQ(events.back().Message, "m1");
  EXPECT_EQ(m->Issues().size(), 501u);
  EXPECT_EQ(m->Stats().FailedAttemptsToday, 501);
  EXPECT_EQ(m->Stats().OpenErrors, 501);
  EXPECT_EQ(m->signals().size(), 0u);  // history notifies nobody
}

TEST_F(ManagerLoadTest, ReplayClosesIssuesThatRecoveredLater) {
  // For job j, "/in/a" fails twice and then succeeds, closing its issue while "/in/b" stays open;
  // for job k, "/in/a" fails and is then dismissed. That leaves one issue, one success today and
  // four failed attempts.
  const std::string t = now();
  put("activity.jsonl",
      line("j", "/in/a", t, kFailure, "first") + "\n" + line("j", "/in/a", t, kFailure, "again") +
          "\n" + line("j", "/in/a", t, kSuccess) + "\n" + line("j", "/in/b", t, kFailure, "b") +
          "\n" + line("k", "/in/a", t, kFailure, "other job") + "\n" +
          line("k", "/in/a", t, kDismissed) + "\n");
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);
  auto issues = m->Issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].Source, "/in/b");
  EXPECT_TRUE(m->HasIssue("j", "/in/b"));
  EXPECT_FALSE(m->HasIssue("j", "/in/a"));
  EXPECT_EQ(m->Stats().SuccessToday, 1);
  EXPECT_EQ(m->Stats().FailedAttemptsToday, 4);
  EXPECT_EQ(m->signals().size(), 0u);
}

TEST_F(ManagerLoadTest, ReplaySkipsBlankAndBrokenLinesAndReadsCrLfAndAnUnendedLastLine) {
  const std::string t = now();
  // Six lines are skipped: the blank first line, "garbage", the spaces-only line, the one with a
  // string in "bytes", the array, and the object with trailing text; the CR LF line and the
  // unended last line are read.
  put("activity.jsonl",
      "\n" + line("j", "/in/a", t, kFailure, "1") + "\r\n" + "garbage\n" + "   \n" +
          "{\"jobId\":\"j\",\"bytes\":\"7\"}\n" + "[]\n" + "{\"status\":\"HATA\"} trailing\n" +
          line("j", "/in/b", t, kFailure, "2") + "\n" + line("j", "/in/c", t, kFailure, "3"));
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);
  auto events = m->Events();
  // Events come newest first, so "3" leads and "1" is last.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Message, "3");
  EXPECT_EQ(events[2].Message, "1");
  EXPECT_EQ(m->skippedLines(), 6u);
  EXPECT_EQ(m->Issues().size(), 3u);
}

TEST_F(ManagerLoadTest, OlderLineFormIsRead) {
  // The older names filename, size and durationMs fill File, Bytes and Duration.
  put("activity.jsonl",
      R"({"jobId":"j","time":"2026-03-01T12:00:00Z","status":"BAŞARILI","filename":"a.pdf","size":7,"durationMs":9})"
      "\n");
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);
  auto events = m->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].File, "a.pdf");
  EXPECT_EQ(events[0].Bytes, 7);
  EXPECT_EQ(events[0].Duration, 9);
}

// A data folder that the first version left behind is read whole, each file
// through the older names declared beside its record's table; the two JSON
// files are written back in the current form once, after a byte-exact backup,
// and the log, which is only ever appended, is read as it is.
TEST_F(ManagerLoadTest, TheFirstVersionsDataFolderIsReadAndUpgradedOnce) {
  // Each file with its backup name and the older names that must be gone after the rewrite.
  const struct {
    const char* name;
    std::string_view text;
    const char* backup;  // nullptr: never rewritten
    std::vector<std::string_view> olderNames;
  } files[] = {
      {"jobs.json", older_jobs_json(), "jobs.v1.json", {"subfolders", "verifySha"}},
      {"state.json", older_state_json(), "state.v1.json", {"mtime", "\"size\"", "destination"}},
      {"activity.jsonl", older_activity_jsonl(), nullptr, {}},
  };
  for (const auto& f : files) put(f.name, std::string(f.text));
  auto m = mustOpen();
  ASSERT_NE(m, nullptr);

  const std::vector<Job> jobs = m->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0].Recursive);
  EXPECT_TRUE(jobs[0].SHA);
  EXPECT_EQ(jobs[0].Extensions, ".pdf,.tif");
  EXPECT_FALSE(jobs[1].Recursive);  // its "recursive" stands over "subfolders"
  EXPECT_FALSE(jobs[1].SHA);
  EXPECT_EQ(jobs[1].Collision, Collision::kSkip);

  const std::string id = jobs[0].ID;
  Stamp x;
  // An older stamp keeps its values, and an ignored entry comes through with zero size and time
  // and an empty target.
  ASSERT_TRUE(m->oldStamp(id, "/in/scans/2019/a.pdf", &x));
  EXPECT_EQ(x, (Stamp{48213, 1546333200000000000, "/out/scans/2019/a.pdf", false}));
  ASSERT_TRUE(m->oldStamp(id, "/in/scans/old.tif", &x));
  EXPECT_EQ(x, (Stamp{0, 0, "", true}));

  const std::vector<Event> events = m->Events();  // newest first
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].File, "a.pdf");
  EXPECT_EQ(events[1].Bytes, 48213);
  EXPECT_EQ(events[1].Duration, 42);
  EXPECT_EQ(events[0].File, "b.pdf");
  EXPECT_EQ(events[0].Bytes, 7);
  EXPECT_EQ(events[0].Duration, 3);
  EXPECT_EQ(events[0].Message, "open b.pdf: permission denied");

  // The log must keep its bytes; each rewritten JSON file must have a backup equal to the first
  // version's text and none of its older names.
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string now = testing::readFile(file(f.name));
    if (f.backup == nullptr) {
      EXPECT_EQ(now, f.text);
      continue;
    }
    EXPECT_EQ(testing::readFile(file(f.backup)), f.text);
    for (std::string_view older : f.olderNames) {
      EXPECT_EQ(now.find(older), std::string::npos) << older;
    }
  }

  // Read again, nothing is written: the files are in the current form now.
  m.reset();
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(testing::readFile(file(f.name)));
  // The reopen is counted to prove it writes nothing.
  env_.failAt(Op::kCreate, kNever);
  m = mustOpen();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(env_.calls(Op::kCreate), 0);
  for (size_t i = 0; i < std::size(files); i++) {
    EXPECT_EQ(testing::readFile(file(files[i].name)), before[i]) << files[i].name;
  }
  // The reread Jobs equal the first ones, so the rewrite lost nothing.
  EXPECT_EQ(m->Jobs(), jobs);
}

TEST_F(ManagerLoadTest, ALineLongerThan4MiBFailsStartUp) {
  // A valid Event whose line is exactly the limit is read; one byte more fails.
  std::string head = line("j", "/in/a", now(), kFailure, "");
  // If head is H bytes, sized(n) adds n − H 'x' characters and is exactly n bytes long; n must be
  // at least H.
  auto sized = [&](size_t n) {
    std::string l = head;
    l.insert(l.size() - 2, n - head.size(), 'x');  // grows the empty message
    return l;
  };
  std::string atLimit = sized(Manager::kMaxLogLine);
  ASSERT_EQ(atLimit.size(), Manager::kMaxLogLine);
  // A CR LF after a line of exactly kMaxLogLine bytes still passes, as the CR is not counted.
  put("activity.jsonl", atLimit + "\r\n");
  {
    auto m = mustOpen();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Events().size(), 1u);
  }
  for (const char* end : {"\n", ""}) {
    put("activity.jsonl",
        line("j", "/in/b", now(), kFailure) + "\n" + sized(Manager::kMaxLogLine + 1) + end);
    std::unique_ptr<Manager> m;
    Status s = open(&m);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("line 2 is longer than 4194304 bytes"), std::string::npos)
        << s.message();
  }
}

}  // namespace
}  // namespace brantel
