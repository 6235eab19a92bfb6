#include "core/job_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace brantel {
namespace {

constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWindows = PathStyle::kWindows;

constexpr const char* kRequired = "job name, source and destination are required";
constexpr const char* kInside = "destination cannot be inside source";
constexpr const char* kCollision = "invalid collision mode";

struct RuleCase {
  const char* what;
  PathStyle style = kPosix;
  const char* name = "Daily";
  const char* source = "/srv/in";
  const char* destination = "/srv/out";
  const char* collision = "rename";
  const char* extensions = "";
  const char* wantError = "";  // empty: accepted
};

TEST(ValidateJobTest, AppliesTheRulesInOrder) {
  const RuleCase cases[] = {
      {.what = "plain job"},
      {.what = "empty name", .name = "", .wantError = kRequired},
      {.what = "blank name", .name = " \t ", .wantError = kRequired},
      {.what = "empty source", .source = "", .wantError = kRequired},
      {.what = "blank source", .source = "  ", .wantError = kRequired},
      {.what = "blank destination", .destination = "\t", .wantError = kRequired},
      {.what = "required before collision", .name = "", .collision = "", .wantError = kRequired},
      {.what = "empty collision", .collision = "", .wantError = kCollision},
      {.what = "collision in other case", .collision = "Rename", .wantError = kCollision},
      {.what = "unknown collision", .collision = "copy", .wantError = kCollision},
      {.what = "overwrite", .collision = "overwrite"},
      {.what = "skip", .collision = "skip"},
      {.what = "same folder", .destination = "/srv/in", .wantError = kInside},
      {.what = "same folder after cleaning", .destination = "/srv//in/./", .wantError = kInside},
      {.what = "child", .destination = "/srv/in/out", .wantError = kInside},
      {.what = "deep child", .destination = "/srv/in/a/b/c", .wantError = kInside},
      {.what = "child through ..", .destination = "/srv/x/../in/y", .wantError = kInside},
      {.what = "relative child", .source = "in", .destination = "in/out", .wantError = kInside},
      {.what = "source cleans to .", .source = "a/..", .wantError = kRequired},
      {.what = "source inside destination", .source = "/srv/in", .destination = "/srv"},
      {.what = "sibling sharing a prefix", .source = "/srv/in", .destination = "/srv/inbox"},
      {.what = "sibling named like ..", .source = "/srv/in", .destination = "/srv/in..x"},
      {.what = "case differs on POSIX", .source = "/srv/In", .destination = "/srv/in/x"},
      {.what = "inside beats extensions",
       .destination = "/srv/in/x",
       .extensions = "pdf",
       .wantError = kInside},
      {.what = "extensions with blanks", .extensions = ".pdf, .png"},
      {.what = "extensions with empty entry", .extensions = ".pdf,,.png"},
      {.what = "trailing comma", .extensions = ".pdf,"},
      {.what = "no leading dot", .extensions = "pdf", .wantError = "invalid extension: pdf"},
      {.what = "star", .extensions = ".p*f", .wantError = "invalid extension: .p*f"},
      {.what = "second entry trimmed",
       .extensions = ".pdf,  png ",
       .wantError = "invalid extension: png"},
      {.what = "slash", .extensions = ".a/b", .wantError = "invalid extension: .a/b"},
      {.what = "backslash", .extensions = ".a\\b", .wantError = "invalid extension: .a\\b"},
      {.what = "question mark", .extensions = ".a?", .wantError = "invalid extension: .a?"},
      {.what = "semicolon", .extensions = ".a;.b", .wantError = "invalid extension: .a;.b"},
      {.what = "drive letters differ in case",
       .style = kWindows,
       .source = "C:\\Data",
       .destination = "c:\\data\\out",
       .wantError = kInside},
      {.what = "forward slashes on Windows",
       .style = kWindows,
       .source = "C:/Data/",
       .destination = "C:\\DATA",
       .wantError = kInside},
      {.what = "UNC share in another case",
       .style = kWindows,
       .source = "\\\\srv\\share\\in",
       .destination = "\\\\SRV\\Share\\in\\x",
       .wantError = kInside},
      {.what = "letters beyond A-Z in another case",
       .style = kWindows,
       .source = "C:\\Çıktı",
       .destination = "C:\\çıktı\\arşiv",
       .wantError = kInside},
      {.what = "different drives",
       .style = kWindows,
       .source = "C:\\Data",
       .destination = "D:\\Data\\out"},
      {.what = "different shares",
       .style = kWindows,
       .source = "\\\\srv\\share\\in",
       .destination = "\\\\srv\\other\\in\\x"},
      {.what = "UNC sibling",
       .style = kWindows,
       .source = "\\\\srv\\share\\in",
       .destination = "\\\\srv\\share\\out"},
  };
  for (const auto& c : cases) {
    Job j;
    j.Name = c.name;
    j.Source = c.source;
    j.Destination = c.destination;
    j.Collision = collisionNamed(c.collision);
    j.Extensions = c.extensions;
    Status s = validateJob(j, c.style);
    EXPECT_EQ(s.message(), c.wantError) << c.what;
    EXPECT_EQ(s.ok(), std::string(c.wantError).empty()) << c.what;
  }
}

struct NormaliseCase {
  PathStyle style;
  const char* name;
  const char* source;
  const char* destination;
  const char* extensions;
  const char* wantName;
  const char* wantSource;
  const char* wantDestination;
  const char* wantExtensions;
};

TEST(ValidateJobTest, StoresTheNormalisedValues) {
  const NormaliseCase cases[] = {
      {kPosix, "  Daily scans \n", " /srv/in/ ", "/srv//out/./", " .pdf, .png\t",  //
       "Daily scans", "/srv/in", "/srv/out", ".pdf, .png"},
      {kWindows, "a", "\\\\srv\\share\\in\\", "C:/Out/sub/../x/", "",  //
       "a", "\\\\srv\\share\\in", "C:\\Out\\x", ""},
      {kWindows, "a", "//srv/share/in", "D:\\", "",  //
       "a", "\\\\srv\\share\\in", "D:\\", ""},
      // The relative form is kept; only the containment rule sees it absolute.
      {kPosix, "a", "in/", "../out", "", "a", "in", "../out", ""},
  };
  for (const auto& c : cases) {
    Job j;
    j.Name = c.name;
    j.Source = c.source;
    j.Destination = c.destination;
    j.Extensions = c.extensions;
    j.Collision = Collision::kSkip;
    j.SHA = true;
    Job want = j;
    want.Name = c.wantName;
    want.Source = c.wantSource;
    want.Destination = c.wantDestination;
    want.Extensions = c.wantExtensions;
    Status s = validateJob(j, c.style);
    EXPECT_TRUE(s.ok()) << c.source << ": " << s.message();
    EXPECT_EQ(j, want) << c.source;
  }
}

// Saving a Job, checking its folders once links are resolved and a worker's
// look before each pass all apply one rule: the same answer and the same
// message for the same two folders.
TEST(OutsideSourceTest, EveryCheckGivesTheSameAnswerAndMessage) {
  const struct {
    const char* source;
    const char* destination;
    bool inside;
  } cases[] = {
      {"/srv/in", "/srv/in", true},       {"/srv/in", "/srv/in/out", true},
      {"/srv/in", "/srv/in/a/b/c", true}, {"/srv/in", "/srv/x/../in/y", true},
      {"/srv/in", "/srv", false},         {"/srv/in", "/srv/inbox", false},
      {"/srv/in", "/srv/in..x", false},   {"/srv/in", "/srv/out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    const std::string want = c.inside ? kInside : "";
    Job j;
    j.Name = "Daily";
    j.Source = c.source;
    j.Destination = c.destination;
    j.Collision = Collision::kRename;
    EXPECT_EQ(validateJob(j, kPosix).message(), want);
    // Folders that do not exist are judged by their (cleaned) names.
    EXPECT_EQ(checkFolders(placeFolders(Env::Default(), j), {}).message(), want);
    EXPECT_EQ(checkOutsideSource(j.Source, j.Destination, kPosix).message(), want);
  }
}

TEST(TrimSpaceTest, TrimsAsciiWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  // A no-break space (U+00A0) is part of the name.
  EXPECT_EQ(trimSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

}  // namespace
}  // namespace brantel
