#include "core/copy_state.h"

#include <gtest/gtest.h>

#include "core/records_json.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::TempDir;

// What the general reader makes of text, for comparison.
State generalRead(const std::string& text) {
  nlohmann::json v;
  State s;
  EXPECT_TRUE(parseJsonDocument(text, &v).ok());
  EXPECT_TRUE(readState(v, &s).ok());
  return s;
}

TEST(CopyStateTest, EveryFormOfTheFileLoadsAsTheGeneralReaderReadsIt) {
  // Each text is read by the loader's own fast reader or handed to the
  // general one; either way the records must be the general reader's.
  const char* cases[] = {
      R"({"initialized":{"a":true,"b":false},"done":{"a":{"/s/x":{"bytes":3,"modified":-9,"target":"/d/x","ignored":false},"/s/y":{"bytes":1,"modified":2,"target":"","ignored":true}}}})",
      R"({"done":{"a":{"/s/y":{"bytes":1},"/s/x":{"modified":5,"extra":[1,{"z":null}]}}},"other":7})",
      // Paths in their text form: a byte that is not UTF-8, and U+FFFD itself.
      R"({"done":{"a":{"/s/\ufffdFF":{"bytes":1,"target":"/d/\ufffdFE"},"/s/\ufffd--":{"bytes":2}}}})",
      R"({"done":{"a":{"/s/x":{"bytes":1},"/s/x":{"modified":2}}}})",  // a name twice
      R"({"done":{"a":{"/s/x":null,"/s/y":{"bytes":null,"target":"t"}},"b":null}})",
      R"({"initialized":{"a":true},"initialized":{"b":true}})",
      R"({"done":{"a":{"/s/\u0078":{"bytes":4}}}})",  // an escaped name
      R"({"done":{}})",
      "{}",
      "null",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TempDir tmp;
    const std::string path = tmp.at("state.json");
    testing::writeFile(path, text);
    CopyState state(Env::Default(), path);
    ASSERT_TRUE(state.load().ok());
    const State want = generalRead(text);
    size_t n = 0;
    for (const auto& [id, files] : want.Done) {
      for (const auto& [file, stamp] : files) {
        Stamp got;
        ASSERT_TRUE(state.lookup(id, file, &got)) << file;
        EXPECT_EQ(got, stamp) << file;
        n++;
      }
    }
    // Nothing beyond them: every target is listed once.
    size_t listed = 0;
    for (const auto& [id, files] : want.Done) {
      for (const auto& [file, stamp] : files) {
        for (const auto& r : state.recordsWithTarget(stamp.Target)) {
          listed += r.id == id && r.path == file;
        }
      }
    }
    EXPECT_EQ(listed, n);
  }
}

}  // namespace
}  // namespace brantel
