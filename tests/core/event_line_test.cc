/*
 * Checks that parseEvent turns one line of JSON into an Event. The form encodeEvent writes must
 * read back unchanged. The older member names filename, size and durationMs override the current
 * ones when they are present and well typed. Null and unknown members are skipped. Anything that
 * is not exactly one object is refused, as is a current member with the wrong type or a number
 * beyond its range.
 */
#include "core/event_line.h"

#include <gtest/gtest.h>

#include "core/records_json.h"
#include "core/vocabulary.h"

namespace brantel {
namespace {

// An Event with one text member and Bytes set, the rest zero.
Event only(std::string Event::*member, const std::string& value, int64_t bytes = 0) {
  // Left at its defaults, so each expected Event differs from Event{} only in the one member named
  // and in Bytes.
  Event e;
  // A pointer to member lets one helper set any text member, as in only(&Event::File, "f", 5).
  e.*member = value;
  e.Bytes = bytes;
  return e;
}

TEST(ParseEventTest, ReadsOneObject) {
  Event full;
  full.JobID = "j";
  full.Source = "/in/a <&> b.pdf";
  full.Time = "2026-03-01T14:05:09+03:00";
  full.Job = "Günlük";
  full.Status = kSuccess;
  full.File = "a <&> b.pdf";
  full.Destination = "/out/a.pdf";
  // Two to the fortieth needs more than 32 bits, so the round trip shows that Bytes is carried as
  // a 64-bit number.
  full.Bytes = 1LL << 40;
  full.Attempt = 3;
  full.Duration = 1234;
  full.Code = "copied";
  full.Message = "line\nbreak \"quoted\" \\ tab\t";
  Event older;
  older.File = "a.pdf";
  older.Bytes = 7;
  older.Duration = 9;
  // Expected result of the older-form case: File "x", Bytes 1 and Duration 2 are replaced by
  // filename "a.pdf", size 7 and durationMs 9, while Status keeps its value.
  older.Status = "HATA";

  struct Case {
    const char* what;
    std::string input;
    bool ok;
    Event want;
  } cases[] = {
      {"written form", encodeEvent(full), true, full},
      {"older form overrides",
       R"({"status":"HATA","file":"x","bytes":1,"duration":2,)"
       R"("filename":"a.pdf","size":7,"durationMs":9})",
       true, older},
      {"older form without size", R"({"filename":"a.pdf","bytes":5,"duration":6})", true,
       only(&Event::File, "a.pdf")},
      {"empty filename keeps current", R"({"file":"f","bytes":5,"filename":"","size":7})", true,
       only(&Event::File, "f", 5)},
      {"older member of wrong type ignored", R"({"filename":"a.pdf","size":"7"})", true,
       only(&Event::File, "a.pdf")},
      {"null leaves defaults", R"({"jobId":null,"bytes":null,"message":null})", true, Event{}},
      {"unknown members", R"({"extra":{"a":[1,2]},"job":"J","more":[true]})", true,
       only(&Event::Job, "J")},
      {"escapes", R"({"file":"\u003ca\u0026b\u003e \u00e7\ud83d\ude00"})", true,
       only(&Event::File, "<a&b> ç😀")},
      {"escaped name", R"({"jo\u0062":"J","a\"b":1,"\u00e7":2})", true, only(&Event::Job, "J")},
      {"last duplicate wins", R"({"job":"a","job":"b"})", true, only(&Event::Job, "b")},
      {"white space around", " \t{\"job\":\"a\"} \t", true, only(&Event::Job, "a")},
      {"broken UTF-8 is replaced", "{\"file\":\"a\xff.pdf\"}", true,
       only(&Event::File, "a\xEF\xBF\xBD.pdf")},
      {"empty", "", false, {}},
      {"blank", "   ", false, {}},
      {"not JSON", "garbage", false, {}},
      {"array", "[1,2]", false, {}},
      {"null", "null", false, {}},
      {"string", "\"x\"", false, {}},
      {"torn", R"({"jobId":"j","status":"HA)", false, {}},
      {"unterminated", R"({"jobId":"j")", false, {}},
      {"two objects", R"({"job":"a"}{"job":"b"})", false, {}},
      {"text for a number", R"({"bytes":"7"})", false, {}},
      {"fraction", R"({"bytes":1.5})", false, {}},
      {"number for a text", R"({"file":7})", false, {}},
      {"bool for a text", R"({"message":true})", false, {}},
      {"attempt beyond int", R"({"attempt":2147483648})", false, {}},
      {"bytes beyond int64", R"({"bytes":9223372036854775808})", false, {}},
      {"object for a text", R"({"status":{}})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event got;
    // No case expects this Message, so every accepted parse must clear it; parseEvent starts from
    // a fresh Event rather than merging into *got.
    got.Message = "left from before";
    Status s = parseEvent(c.input, &got);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (c.ok) {
      // For refused input nothing is checked about got.
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ParseEventTest, AttemptAtTheEdgesOfInt) {
  Event e;
  ASSERT_TRUE(parseEvent(R"({"attempt":2147483647})", &e).ok());
  EXPECT_EQ(e.Attempt, 2147483647);
  ASSERT_TRUE(parseEvent(R"({"attempt":-2147483648,"bytes":-5})", &e).ok());
  // Written as a subtraction because the literal 2147483648 does not fit in int before negation.
  EXPECT_EQ(e.Attempt, -2147483647 - 1);
  EXPECT_EQ(e.Bytes, -5);
}

}  // namespace
}  // namespace brantel
