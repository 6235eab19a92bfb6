/*
 * Tests the rules that guard a Job's folders. validateJob puts the required fields before the
 * collision mode and the containment check before the extensions, and it writes the trimmed and
 * cleaned values back into the Job. The containment rule must give the same message whether it is
 * reached through validateJob, checkFolders or checkOutsideSource. Further tables cover trimSpace,
 * folder identity by FileId, and checkOutsideSource and checkLoops over hand-built FolderPlace
 * values. There, identities expose a destination inside a source, or two Jobs feeding each other,
 * even when their paths share nothing.
 */
#include "core/job_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace brantel {
namespace {

constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWindows = PathStyle::kWindows;

// The tests compare exact message text, so rewording any of these strings in the rules breaks
// every case that uses it.
constexpr const char* kRequired = "job name, source and destination are required";
constexpr const char* kInside = "destination cannot be inside source";
constexpr const char* kCollision = "invalid collision mode";

// The defaults describe a valid POSIX job, so each case overrides only what it tests. Designated
// initialisers must follow declaration order, so the cases rely on this field order.
struct RuleCase {
  const char* what;
  PathStyle style = kPosix;
  const char* name = "Daily";
  const char* source = "/srv/in";
  const char* destination = "/srv/out";
  const char* collision = "rename";
  const char* extensions = "";
  // An empty string also means the Status must be ok, which the second check in the loop enforces.
  const char* wantError = "";  // empty: accepted
};

TEST(ValidateJobTest, AppliesTheRulesInOrder) {
  // Cases worth noting: "a/.." cleans to "." and then counts as no source, giving the
  // required-fields message. "inbox" and "in..x" are siblings because containment is judged by
  // whole path parts. On Windows the comparison ignores case, even for letters beyond A-Z, and
  // treats / like \.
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
    // The cases show that collisionNamed accepts only the exact lower-case names; empty,
    // differently cased or unknown text ends in the collision message.
    j.Collision = collisionNamed(c.collision);
    j.Extensions = c.extensions;
    // The style is passed in, so the Windows rules run the same on any host.
    Status s = validateJob(j, c.style);
    EXPECT_EQ(s.message(), c.wantError) << c.what;
    // Catches a Status that carries the right text but the wrong ok flag.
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
    // Collision and SHA are not normalised. Setting them lets the equality below also prove that
    // validateJob leaves such members untouched.
    j.Collision = Collision::kSkip;
    j.SHA = true;
    Job want = j;
    want.Name = c.wantName;
    want.Source = c.wantSource;
    want.Destination = c.wantDestination;
    want.Extensions = c.wantExtensions;
    Status s = validateJob(j, c.style);
    EXPECT_TRUE(s.ok()) << c.source << ": " << s.message();
    // validateJob rewrites j in place, so j itself is compared with the expected Job.
    EXPECT_EQ(j, want) << c.source;
  }
}

// Saving a Job, checking its folders once links are resolved and a worker's
// look before each pass all apply one rule: the same answer and the same
// message for the same two folders.
TEST(OutsideSourceTest, EveryCheckGivesTheSameAnswerAndMessage) {
  // Each pair is judged three ways below, and all three must agree on the answer and its message.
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
    // On a finding validateJob returns kInside, otherwise an empty message, as do the other two
    // checks.
    EXPECT_EQ(validateJob(j, kPosix).message(), want);
    // Folders that do not exist are judged by their (cleaned) names.
    EXPECT_EQ(checkFolders(placeFolders(Env::Default(), j), {}).message(), want);
    // The string form takes the two paths directly, with no Job or place around them.
    EXPECT_EQ(checkOutsideSource(j.Source, j.Destination, kPosix).message(), want);
  }
}

TEST(TrimSpaceTest, TrimsAsciiWhiteSpaceOnly) {
  // Vertical tab and form feed count as white space along with blank, tab, CR and LF.
  EXPECT_EQ(trimSpace(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  // A no-break space (U+00A0) is part of the name.
  EXPECT_EQ(trimSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

}  // namespace
TEST(FolderIdentityTest, OneFolderWhateverItsDeviceWhereItsBirthIsKnown) {
  // Fields run device, file number and birth, as the case names show. A birth known on both sides
  // decides on its own, so the device may differ. If either birth is zero, the device and file
  // number decide. A default FileId never matches, even itself.
  const FileId disk{8, 2, 1000};
  struct Case {
    const char* what;
    FileId a, b;
    bool same;
  } cases[] = {
      {"the same folder", disk, disk, true},
      {"the same disk plugged in again, under another device number", disk, {9, 2, 1000}, true},
      {"another disk with the same numbers (every ext4 root is file 2)", disk, {8, 2, 2000}, false},
      {"through a network file system's loop back", {8, 77, 5}, {40, 77, 5}, true},
      {"no births: the device and file number decide", {8, 77, 0}, {8, 77, 0}, true},
      {"no births, another device", {8, 77, 0}, {9, 77, 0}, false},
      {"one birth unknown", {8, 77, 5}, {8, 77, 0}, true},
      {"another file", {8, 77, 5}, {8, 78, 5}, false},
      {"unknown", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sameFolder(c.a, c.b), c.same);
    // Each pair is checked both ways, so sameFolder must be symmetric.
    EXPECT_EQ(sameFolder(c.b, c.a), c.same);
  }
}

// Places as placeFolders gives them, made by hand: names that share
// nothing, identities that tell where the folders really are.
FolderPlace placeOfJob(const char* name, const char* source, FileId sourceId,
                       const char* destination, std::vector<FileId> chain, bool exists = true,
                       bool recursive = true) {
  FolderPlace p;
  p.name = name;
  p.recursive = recursive;
  p.source = source;
  p.destination = destination;
  p.sourceId = sourceId;
  // The chain lists identities from the destination, or from its nearest existing ancestor when it
  // has not been made yet, up to the root. The checks look in it for the source's identity.
  p.destinationChain = std::move(chain);
  p.destinationExists = exists;
  return p;
}

TEST(FolderPlaceTest, InsideTheSourceAndLoopsAreFoundByIdentityAndByName) {
  // All on device 1 with births unknown, so file numbers decide; root is file 2. Paths are chosen
  // so that no name reveals the relation.
  const FileId in{1, 10, 0}, root{1, 2, 0}, team{1, 11, 0}, out{1, 12, 0}, other{1, 13, 0};
  const std::string kInside = "destination cannot be inside source";
  struct Case {
    const char* what;
    FolderPlace place;
    std::string want;
  } inside[] = {
      {"the source through a bind mount", placeOfJob("A", "/srv/in", in, "/mnt/x", {in, root}),
       kInside},
      {"below a second name of the source",
       placeOfJob("A", "/srv/in", in, "/mnt/x/out", {out, in, root}), kInside},
      {"not made yet, below a second name of the source",
       placeOfJob("A", "/srv/in", in, "/mnt/x/out", {in, root}, false), kInside},
      {"inside by name alone (nothing found)", placeOfJob("A", "/srv/in", {}, "/srv/in/out", {}),
       kInside},
      {"elsewhere", placeOfJob("A", "/srv/in", in, "/srv/team/out", {out, team, root}), ""},
  };
  for (const Case& c : inside) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkOutsideSource(c.place).message(), c.want);
  }

  // Two Jobs whose names share nothing, closed into a loop by their folders.
  const FolderPlace a = placeOfJob("A", "/srv/in", in, "/home/u/link", {team, root});
  struct LoopCase {
    const char* what;
    FolderPlace b;
    std::string want;
  } loops[] = {
      {"B reads where A's copies land and copies into A's source",
       placeOfJob("B", "/data/t", team, "/data/back", {in, root}),
       "jobs would copy into each other: A \u2192 B \u2192 A"},
      {"B copies into a folder below A's source, which A reads",
       placeOfJob("B", "/data/t", team, "/data/back/sub", {other, in, root}),
       "jobs would copy into each other: A \u2192 B \u2192 A"},
      {"B copies elsewhere", placeOfJob("B", "/data/t", team, "/data/back", {other, root}), ""},
  };
  for (const LoopCase& c : loops) {
    SCOPED_TRACE(c.what);
    // The message names the cycle from the first Job, with arrows between Job names.
    EXPECT_EQ(checkLoops({a, c.b}).message(), c.want);
  }
  // A Job that does not read subfolders is fed only by copies into its own
  // folder.
  FolderPlace below = placeOfJob("B", "/data/t", team, "/data/back", {other, in, root});
  FolderPlace flatA = a;
  flatA.recursive = false;
  // B's copies land in other, a subfolder of in, which a non-recursive A never reads, so no loop
  // is reported.
  EXPECT_EQ(checkLoops({flatA, below}).message(), "");
}

}  // namespace brantel
