#include "core/copy_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "core/records_json.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::FaultEnv;
using testing::Op;
using testing::TempDir;

// What the general reader makes of text, for comparison.
Status generalRead(const std::string& text, State* s) {
  nlohmann::json v;
  Status status = parseJsonDocument(text, &v);
  return status.ok() ? readState(v, s) : status;
}

// A state of many entries whose escapes and long names fall across the
// loader's reading pieces.
std::string largeState() {
  std::string text = "{\"done\": {\"j\": {";
  for (int i = 0; i < 20000; i++) {
    if (i > 0) text += ",\r\n\t";
    const std::string n = std::to_string(i);
    text += "\"/s/" + std::string(i % 97, 'x') + "\\u00e9\\n\\\"" + n + "\": {\"bytes\": " + n +
            ", \"modified\": -" + n + ", \"target\": \"/d/\\ufffdFF" + n +
            "\", \"ignored\": " + (i % 2 ? "true" : "false") + "}";
  }
  return text + "}}, \"initialized\": {\"j\": true}}";
}

TEST(CopyStateTest, EveryFormOfTheFileLoadsAsTheGeneralReaderReadsIt) {
  // Each text is read by the loader's own reader or handed to the general
  // one; either way the records, written again, must be the general
  // reader's, and a text the general reader refuses fails with its error.
  const std::string cases[] = {
      R"({"initialized":{"a":true,"b":false},"done":{"a":{"/s/x":{"bytes":3,"modified":-9,"target":"/d/x","ignored":false},"/s/y":{"bytes":1,"modified":2,"target":"","ignored":true}}}})",
      R"({"done":{"a":{"/s/y":{"bytes":1},"/s/x":{"modified":5,"extra":[1,{"z":null}]}}},"other":7})",
      // Paths in their text form: a byte that is not UTF-8, and U+FFFD itself.
      R"({"done":{"a":{"/s/\ufffdFF":{"bytes":1,"target":"/d/\ufffdFE"},"/s/\ufffd--":{"bytes":2}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":1},"/s/x":{"modified":2}}}})",  // a name twice
      R"({"done":{"a":{"/s/x":{"bytes":1,"bytes":2}}}})",
      R"({"done":{"a":{"/s/x":null,"/s/y":{"bytes":null,"target":"t"}},"b":null}})",
      R"({"initialized":{"a":true},"initialized":{"b":true}})",
      R"({"done":{"a":{"/s/\u0078":{"bytes":4}}}})",  // an escaped name
      R"({"done":{"a":{"/s/x":{"\u0062ytes":4}}}})",  // an escaped member name
      // Escapes of every kind; a surrogate pair; a lone surrogate.
      R"({"done":{"a":{"/s/\"\\\/\b\f\n\r\t\u00e9\u20ac\u0000":{"target":"\u00E9"}}}})",
      R"({"done":{"a":{"/s/\ud83d\ude00":{"bytes":1}}}})",
      R"({"done":{"a":{"/s/\ud83d":{"bytes":1}}}})",
      // Numbers at and beyond the edges of int64, and of other forms.
      R"({"done":{"a":{"/s/x":{"bytes":9223372036854775807,"modified":-9223372036854775808}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":9223372036854775808}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":-0}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":0,"modified":0}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":01}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":1.0}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":1e3}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":"1"}}}})",
      R"({"done":{"a":{"/s/x":{"ignored":truex}}}})",
      R"({"done":{"a":{"/s/x":{"ignored":1}}}})",
      // Not JSON, or not all of it.
      "{\"done\":{\"a\":{\"/s/\xff\":{}}}}",
      "{\"done\":{\"a\":{\"/s/\x01\":{}}}}",
      R"({"done":{"a":{"/s/x":{"bytes":1})",
      R"({"done":{}} x)",
      R"({"done":{},})",
      R"({"done" {}})",
      "",
      " \t\r\n{ \"done\" : { \"a\" : { } } }\n ",
      R"({"done":{}})",
      "{}",
      "null",
      "[]",
      largeState(),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    TempDir tmp;
    const std::string path = tmp.at("state.json");
    testing::writeFile(path, text);
    CopyState state(Env::Default(), path);
    State want;
    const Status general = generalRead(text, &want);
    const Status loaded = state.load();
    ASSERT_EQ(loaded.ok(), general.ok()) << loaded.message();
    if (!general.ok()) {
      EXPECT_EQ(loaded.message(), general.message());
      continue;
    }
    ASSERT_TRUE(state.discard("none").ok());  // writes the state as it is
    EXPECT_EQ(testing::readFile(path), encodeState(want));
    for (const auto& [id, files] : want.Done) {
      for (const auto& [file, stamp] : files) {
        Stamp got;
        ASSERT_TRUE(state.lookup(id, file, &got)) << file;
        EXPECT_EQ(got, stamp) << file;
      }
    }
  }
}

// Paths of the shapes that split, order and share differently: no
// separator, an empty name, either separator, a folder that is a prefix of
// another folder or of a name, bytes that are not UTF-8, the empty path.
std::vector<std::string> awkwardPaths() {
  return {"",        "a",       "/",       "/a",      "/a/",    "/a/b",      "/a/b/",
          "/a/b/c",  "/a/bc",   "/a-/b",   "/a/-",    "/a.b/c", "/a\\b",     "C:\\x\\y",
          "C:\\x/y", "/\xff/z", "/z/\xff", "/z/\x01", "//",     "/a/b/c.pdf"};
}

// Compares every view of the records with a plain sorted map.
void expectSame(CopyRecords& records, const std::map<std::string, Stamp>& model,
                const std::vector<std::string>& absent) {
  ASSERT_EQ(records.size(), model.size());
  for (const auto& [path, want] : model) {
    Stamp got;
    ASSERT_TRUE(records.find(path, &got)) << path;
    ASSERT_EQ(got, want) << path;
  }
  for (const std::string& path : absent) {
    if (model.count(path)) continue;
    Stamp got;
    EXPECT_FALSE(records.find(path, &got)) << path;
  }
  std::vector<std::pair<std::string, Stamp>> listed;
  records.forEachSorted(
      [&](std::string_view path, const Stamp& x) { listed.emplace_back(std::string(path), x); });
  ASSERT_EQ(listed, (std::vector<std::pair<std::string, Stamp>>(model.begin(), model.end())));
  std::map<std::string, std::vector<std::string>> byTarget;
  for (const auto& [path, x] : model) byTarget[x.Target].push_back(path);
  for (const auto& entry : byTarget) {
    const std::string& target = entry.first;
    const std::vector<std::string>& paths = entry.second;
    std::vector<std::string> got;
    records.forEachWithTarget(target, [&](std::string_view path, const Stamp& x) {
      EXPECT_EQ(x.Target, target);
      got.emplace_back(path);
    });
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, paths) << target;
  }
}

TEST(CopyRecordsTest, AgreeWithASortedMapThroughAddsChangesRemovalsAndUndo) {
  std::mt19937 random(7);
  std::vector<std::string> paths = awkwardPaths();
  for (int i = 0; i < 6000; i++) {
    paths.push_back("/srv/in/d" + std::to_string(random() % 40) + "/file-" + std::to_string(i) +
                    ".dat");
  }
  // Targets that share the source's name, that do not, and the empty one.
  auto targetOf = [&](const std::string& path) -> std::string {
    switch (random() % 4) {
      case 0:
        return "";
      case 1:
        return "/out/" + path.substr(path.find_last_of("/\\") + 1);
      case 2:
        return "/out/x" + std::to_string(random() % 100) + "/" + std::string(80, 'r') + " (" +
               std::to_string(random() % 1000) + ")";
      default:
        return path;
    }
  };
  auto stampOf = [&](const std::string& path) {
    return Stamp{static_cast<int64_t>(random() % 1000), -static_cast<int64_t>(random()),
                 targetOf(path), random() % 2 == 0};
  };

  CopyRecords records;
  std::map<std::string, Stamp> model;
  // A record added right after the last one in path order went.
  for (const char* path : {"/s/1", "/s/2", "/s/3"}) {
    if (std::string_view(path) == "/s/3") {
      EXPECT_TRUE(records.erase("/s/2"));
    }
    EXPECT_FALSE(records.set(path, Stamp{1, 2, "", false}));
    model[path] = Stamp{1, 2, "", false};
  }
  model.erase("/s/2");
  expectSame(records, model, paths);
  std::shuffle(paths.begin(), paths.end(), random);
  for (const std::string& path : paths) {
    Stamp x = stampOf(path);
    EXPECT_FALSE(records.set(path, x));
    model[path] = x;
  }
  expectSame(records, model, paths);

  // Changes, many of them to targets that do not share the name, until the
  // arena is compacted; then most records go, which compacts the entries.
  for (int round = 0; round < 12; round++) {
    for (const std::string& path : paths) {
      Stamp x = stampOf(path), previous;
      EXPECT_TRUE(records.set(path, x, &previous));
      EXPECT_EQ(previous, model[path]);
      model[path] = x;
    }
  }
  expectSame(records, model, paths);
  for (size_t i = 0; i < paths.size(); i++) {
    if (i % 5 == 0) continue;
    EXPECT_TRUE(records.erase(paths[i]));
    EXPECT_FALSE(records.erase(paths[i]));
    model.erase(paths[i]);
  }
  expectSame(records, model, paths);

  // Records added after a mark go again on undo; those before stay.
  const CopyRecords::Mark mark = records.mark();
  for (size_t i = 1; i < paths.size(); i += 5) records.set(paths[i], stampOf(paths[i]));
  records.undo(mark);
  expectSame(records, model, paths);
  for (size_t i = 1; i < paths.size(); i += 5) {
    Stamp x = stampOf(paths[i]);
    EXPECT_FALSE(records.set(paths[i], x));
    model[paths[i]] = x;
  }
  expectSame(records, model, paths);
}

TEST(CopyStateTest, AStateLoadedAndWrittenAgainIsTheSameFile) {
  // Written by the general writer, read by the compact loader, written
  // again: the same bytes, also with records added out of order.
  State state;
  state.Initialized = {{"a", true}, {"b", false}};
  state.Done["b"];
  int64_t n = 0;
  for (const std::string& path : awkwardPaths()) {
    state.Done["a"][path] = Stamp{n, n * 1000, n % 2 ? "/d" + path : "", n % 3 == 0};
    n++;
  }
  TempDir tmp;
  const std::string path = tmp.at("state.json");
  testing::writeFile(path, encodeState(state));
  {
    CopyState loaded(Env::Default(), path);
    ASSERT_TRUE(loaded.load().ok());
    ASSERT_TRUE(loaded.discard("none").ok());  // writes the state as it is
    EXPECT_EQ(testing::readFile(path), encodeState(state));
  }
  CopyState loaded(Env::Default(), path);
  ASSERT_TRUE(loaded.load().ok());
  for (const char* p : {"/zz", "/a/b/a", "", "/a/b", "/m/\xfe"}) {
    const Stamp x{7, 8, std::string("/t") + p, false};
    ASSERT_TRUE(loaded.record("a", p, x).ok());
    state.Done["a"][p] = x;
  }
  ASSERT_TRUE(loaded.record("c", "/c", Stamp{1, 2, "", true}).ok());
  state.Done["c"]["/c"] = Stamp{1, 2, "", true};
  loaded.compactIfCheap();
  EXPECT_EQ(testing::readFile(path), encodeState(state));
}

TEST(CopyStateTest, AFailedWriteOfTheFirstPassLeavesNoRecordOfIt) {
  TempDir tmp;
  FaultEnv env;
  const std::string path = tmp.at("state.json");
  CopyState state(&env, path);
  ASSERT_TRUE(state.load().ok());
  Job j;
  j.ID = "j";
  // A record from before, which the first pass must keep as it is.
  ASSERT_TRUE(state.record("j", "/s/old", Stamp{1, 1, "/d/old", false}).ok());
  const std::vector<std::pair<std::string, Stamp>> files = {{"/s/old", Stamp{2, 2, "", false}},
                                                            {"/s/a", Stamp{3, 3, "", false}},
                                                            {"/s/b", Stamp{4, 4, "", false}}};
  const CopyState::FileList list = [&](const auto& visit) {
    for (const auto& [p, x] : files) visit(p, x);
  };
  env.failAt(Op::kRename, 1);
  EXPECT_FALSE(state.initialize(j, list).ok());
  Stamp got;
  EXPECT_FALSE(state.lookup("j", "/s/a", &got));
  EXPECT_FALSE(state.lookup("j", "/s/b", &got));
  ASSERT_TRUE(state.lookup("j", "/s/old", &got));
  EXPECT_EQ(got, (Stamp{1, 1, "/d/old", false}));

  ASSERT_TRUE(state.initialize(j, list).ok());
  ASSERT_TRUE(state.lookup("j", "/s/a", &got));
  EXPECT_EQ(got, (Stamp{3, 3, "", true}));
  ASSERT_TRUE(state.lookup("j", "/s/old", &got));
  EXPECT_EQ(got, (Stamp{1, 1, "/d/old", false}));
}

// The state a fresh load makes of the folder's files, as "state.json" text
// (a Job's removal that removes nothing writes the whole state).
std::string loadedState(const std::string& path) {
  CopyState state(Env::Default(), path);
  EXPECT_TRUE(state.load().ok());
  EXPECT_TRUE(state.discard("none").ok());
  return testing::readFile(path);
}

TEST(CopyStateJournalTest, RecordsAreLinesReplayedOverTheFileAndATornLineIsIgnored) {
  TempDir tmp;
  const std::string path = tmp.at("state.json");
  const std::string journal = tmp.at("state.journal");
  State want;
  {
    CopyState state(Env::Default(), path);
    ASSERT_TRUE(state.load().ok());
    Job j;
    j.ID = "j";
    ASSERT_TRUE(state.initialize(j, [](const auto&) {}).ok());
    want.Initialized["j"] = true;
    const std::string before = testing::readFile(path);
    // A record, a changed one, one taken back to none and one taken back to
    // what it replaced, of a name that is not UTF-8.
    CopyState::Undo undo;
    ASSERT_TRUE(state.record("j", "/s/a", Stamp{1, 10, "/d/a", false}).ok());
    ASSERT_TRUE(state.record("j", "/s/a", Stamp{2, 20, "/d/a", false}).ok());
    ASSERT_TRUE(state.record("j", "/s/b", Stamp{3, 30, "/d/b", false}, &undo).ok());
    ASSERT_TRUE(state.revert(undo).ok());
    ASSERT_TRUE(state.record("k", "/s/\xff", Stamp{4, 40, "/d/\xff", false}).ok());
    ASSERT_TRUE(state.record("k", "/s/\xff", Stamp{5, 50, "/d/c", false}, &undo).ok());
    ASSERT_TRUE(state.revert(undo).ok());
    want.Done["j"]["/s/a"] = Stamp{2, 20, "/d/a", false};
    want.Done["k"]["/s/\xff"] = Stamp{4, 40, "/d/\xff", false};
    // Each record wrote one short line, not the whole state.
    EXPECT_EQ(testing::readFile(path), before);
    EXPECT_EQ(state.journalBytes(), static_cast<int64_t>(testing::readFile(journal).size()));
    EXPECT_LT(state.journalBytes(), 6 * 120);
  }
  // The process ends without compacting: the journal holds the records.
  EXPECT_EQ(loadedState(path), encodeState(want));

  // A line cut off by a kill records nothing, and the next line is read
  // whole after it.
  {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    out << "{\"job\":\"j\",\"path\":\"/s/torn\",\"stamp\":{\"bytes\":9";
  }
  {
    CopyState again(Env::Default(), path);
    ASSERT_TRUE(again.load().ok());
    Stamp got;
    EXPECT_FALSE(again.lookup("j", "/s/torn", &got));
    ASSERT_TRUE(again.record("j", "/s/next", Stamp{6, 60, "/d/next", false}).ok());
  }
  want.Done["j"]["/s/next"] = Stamp{6, 60, "/d/next", false};
  EXPECT_EQ(loadedState(path), encodeState(want));
}

TEST(CopyStateJournalTest, ACompactionCutOffBeforeTheJournalIsEmptiedChangesNothing) {
  // Every whole write, once whole and once cut off after "state.json" was
  // written but before the journal was emptied: replaying what the journal
  // still holds over the new file gives the same state.
  struct Case {
    const char* name;
    std::function<void(CopyState&)> whole;
  };
  const Case cases[] = {
      {"at shutdown", [](CopyState& s) { s.compactIfCheap(); }},
      {"a first pass",
       [](CopyState& s) {
         Job j;
         j.ID = "j";
         ASSERT_TRUE(s.initialize(j, [](const auto& visit) {
                        visit("/s/new", Stamp{7, 7, "", false});
                        visit("/s/a", Stamp{8, 8, "", false});
                      }).ok());
       }},
      {"a Job's removal", [](CopyState& s) { ASSERT_TRUE(s.discard("k").ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string after[2];
    for (bool cutOff : {false, true}) {
      TempDir tmp;
      FaultEnv env;
      const std::string path = tmp.at("state.json");
      {
        CopyState state(&env, path);
        ASSERT_TRUE(state.load().ok());
        ASSERT_TRUE(state.record("j", "/s/a", Stamp{1, 1, "/d/a", false}).ok());
        ASSERT_TRUE(state.record("k", "/s/b", Stamp{2, 2, "/d/b", false}).ok());
        ASSERT_TRUE(state.record("j", "/s/a", Stamp{3, 3, "/d/a2", false}).ok());
        // Emptying the journal opens it anew, which a cut-off never gets to.
        if (cutOff) {
          env.failAlways(Op::kCreate, "cut off",
                         [](const std::string& p) { return p.ends_with("state.journal"); });
        }
        c.whole(state);
        EXPECT_EQ(state.journalBytes() == 0, !cutOff);
      }
      EXPECT_EQ(testing::readFile(tmp.at("state.journal")).empty(), !cutOff);
      after[cutOff] = loadedState(path);
    }
    EXPECT_EQ(after[true], after[false]);
  }
}

TEST(CopyStateJournalTest, AFailedLineLeavesNoRecordOnDiskOrInMemory) {
  // Whether the line never reached the file, reached it in part or whole
  // but unflushed, or the state could not even be rewritten after it: the
  // record is not there, neither now nor after a restart, and the records
  // before and after it are.
  struct Case {
    const char* name;
    Op op;
    bool stateFails;  // the compaction that makes up for the line fails too
  };
  const Case cases[] = {
      {"open", Op::kCreate, false},
      {"write", Op::kWrite, false},
      {"short write", Op::kShortWrite, false},
      {"flush", Op::kSync, false},
      {"flush, and the state's rewrite", Op::kSync, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.at("state.json");
    FaultEnv env;
    auto journalFile = [](const std::string& p) { return p.ends_with("state.journal"); };
    auto stateFile = [](const std::string& p) { return p.find("state.json") != std::string::npos; };
    CopyState state(&env, path);
    ASSERT_TRUE(state.load().ok());
    ASSERT_TRUE(state.record("j", "/s/before", Stamp{1, 1, "/d/before", false}).ok());
    // The journal stays open once written: a fresh object opens it again.
    CopyState fresh(&env, path);
    ASSERT_TRUE(fresh.load().ok());
    env.failAt(c.op, 1, "refused", journalFile);
    if (c.stateFails) env.failAlways(Op::kRename, "refused", stateFile);
    EXPECT_FALSE(fresh.record("j", "/s/failed", Stamp{2, 2, "/d/failed", false}).ok());
    Stamp got;
    EXPECT_FALSE(fresh.lookup("j", "/s/failed", &got));
    if (!c.stateFails) {
      EXPECT_EQ(loadedState(path).find("/s/failed"), std::string::npos);
    }
    env.clear();
    ASSERT_TRUE(fresh.record("j", "/s/after", Stamp{3, 3, "/d/after", false}).ok());
    const std::string loaded = loadedState(path);
    EXPECT_EQ(loaded.find("/s/failed"), std::string::npos);
    EXPECT_NE(loaded.find("/s/before"), std::string::npos);
    EXPECT_NE(loaded.find("/s/after"), std::string::npos);
  }
}

TEST(CopyStateJournalTest, AJournalThatOutgrowsTheStateIsFoldedIntoIt) {
  TempDir tmp;
  const std::string path = tmp.at("state.json");
  CopyState state(Env::Default(), path);
  ASSERT_TRUE(state.load().ok());
  // Long names make few lines large: each about 200 KB.
  const std::string longName(100000, 'n');
  int64_t most = 0;
  int n = 0;
  for (; n < 30; n++) {
    const std::string p = "/s/" + std::to_string(n) + longName;
    ASSERT_TRUE(
        state.record("j", p, Stamp{n, n, "/d/" + std::to_string(n) + longName, false}).ok());
    most = std::max(most, state.journalBytes());
  }
  // Folded in once past the lowest bound, and every record is kept.
  EXPECT_GT(most, CopyState::kMinCompaction - 210000);
  EXPECT_LE(most, CopyState::kMinCompaction);
  EXPECT_LT(state.journalBytes(), most);
  EXPECT_GT(testing::readFile(path).size(), 3000000u);
  CopyState loaded(Env::Default(), path);
  ASSERT_TRUE(loaded.load().ok());
  for (int i = 0; i < n; i++) {
    Stamp got;
    ASSERT_TRUE(loaded.lookup("j", "/s/" + std::to_string(i) + longName, &got)) << i;
    EXPECT_EQ(got.Bytes, i);
  }
}

TEST(CopyStateTest, AWorkerOfAnEarlierGenerationRecordsNothing) {
  // A worker held by a share while its Job was changed comes back with the
  // generation it started with: whatever it writes then is refused, and the
  // records of the Job as it is now stay as they are.
  struct Case {
    const char* change;
    std::function<Status(CopyState&)> apply;
  } cases[] = {
      {"discard", [](CopyState& st) { return st.discard("j"); }},
      {"rename", [](CopyState& st) { return st.rename("j", "/s", "/t", "/d", "/e"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TempDir tmp;
    const std::string path = tmp.path() + "/state.json";
    CopyState st(Env::Default(), path);
    ASSERT_TRUE(st.load().ok());
    Stamp a;
    a.Bytes = 1;
    a.Target = "/d/a";
    const uint64_t before = st.generation("j");
    CopyState::Undo undo;
    ASSERT_TRUE(st.record("j", "/s/a", a, &undo, before).ok());
    ASSERT_TRUE(c.apply(st).ok());
    EXPECT_NE(st.generation("j"), before);

    Stamp late = a;
    late.Bytes = 2;
    Stamp found;
    const bool had = st.lookup("j", "/t/a", &found) || st.lookup("j", "/s/a", &found);
    EXPECT_TRUE(st.record("j", "/s/b", late, nullptr, before).isCancelled());
    EXPECT_TRUE(st.revert(undo).isCancelled());
    Job j;
    j.ID = "j";
    EXPECT_TRUE(st.initialize(
                      j, [](const auto&) {}, before)
                    .isCancelled());
    EXPECT_FALSE(st.lookup("j", "/s/b", &found));
    // The rename's moved record is still there; the discard's stays gone.
    Stamp now;
    EXPECT_EQ(st.lookup("j", "/t/a", &now) || st.lookup("j", "/s/a", &now), had);

    // The worker started after the change writes as before, and so does a
    // second load of the file: nothing refused reached it.
    EXPECT_TRUE(st.record("j", "/s/c", a, nullptr, st.generation("j")).ok());
    CopyState again(Env::Default(), path);
    ASSERT_TRUE(again.load().ok());
    EXPECT_FALSE(again.lookup("j", "/s/b", &found));
    EXPECT_TRUE(again.lookup("j", "/s/c", &found));
  }
}

}  // namespace
}  // namespace brantel
