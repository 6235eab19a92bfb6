// What keeps one instance to a data folder and its token off command lines:
// the data folder's lock, and the page that forwards the browser.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/instance_lock.h"
#include "app/page_files.h"
#include "core/data_folder.h"
#include "platform/file_lock.h"
#include "tests/support/test_support.h"

namespace brantel {
namespace {

using testing::JumpClock;
using testing::TempDir;

// The nested folder a/Brantel does not exist yet, so the first lock must create it along with its
// lock file.
TEST(LockDataFolderTest, MakesTheFolderAndHoldsItAgainstEveryOtherHolder) {
  TempDir root;
  const std::string dir = root.at("a/Brantel");
  JumpClock clock;
  std::unique_ptr<FileLock> first;
  ASSERT_TRUE(lockDataFolder(dir, &clock, std::chrono::seconds(10), &first).ok());
  EXPECT_TRUE(testing::exists(dataFilePath(dir, DataFile::kLock)));

  std::unique_ptr<FileLock> second;
  Status s = lockDataFolder(dir, &clock, std::chrono::seconds(10), &second);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the busy text and the lock path, whatever system reason follows.
  EXPECT_EQ(s.message().rfind("data folder busy; close the previous instance: lock " +
                                  dataFilePath(dir, DataFile::kLock) + ": ",
                              0),
            0u)
      << s.message();
  // A failed attempt leaves its output empty rather than holding a partial lock.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(clock.waits, 100);  // every 100 ms for 10 s

  // Once the holder lets go (as the system does when its process ends), the
  // folder can be taken again.
  first.reset();
  EXPECT_TRUE(lockDataFolder(dir, &clock, std::chrono::seconds(10), &second).ok());
}

// Checks that a second lockDataFolder keeps retrying on each clock wait and succeeds on the first
// retry after the holder lets go, here at the 30th wait of a possible 100.
TEST(LockDataFolderTest, WaitsForAnInstanceThatIsEnding) {
  TempDir root;
  JumpClock clock;
  std::unique_ptr<FileLock> ending;
  // A limit of 0 is enough for the first lock, because nothing holds the folder yet.
  ASSERT_TRUE(lockDataFolder(root.path(), &clock, std::chrono::seconds(0), &ending).ok());
  clock.onWait = [&](int waits) {
    if (waits == 30) ending.reset();
  };
  std::unique_ptr<FileLock> next;
  ASSERT_TRUE(lockDataFolder(root.path(), &clock, std::chrono::seconds(10), &next).ok());
  EXPECT_EQ(clock.waits, 30);
  EXPECT_NE(next, nullptr);
}

// Spaces, '#', '?' and '%' are percent-escaped, and Windows backslashes become slashes. A drive
// path gets three slashes, while a UNC path's server becomes the URL's host. Each UTF-8 byte is
// escaped separately: J\xC3\xB6rg becomes J%C3%B6rg.
TEST(OpenPageTest, FileUrlsEscapeWhatAnAddressCannotHold) {
  struct Case {
    std::string path;
    PathStyle style;
    std::string url;
  } cases[] = {
      {"/home/ana/.config/Brantel/open.html", PathStyle::kPosix,
       "file:///home/ana/.config/Brantel/open.html"},
      {"/tmp/a b/#1?x%/open.html", PathStyle::kPosix, "file:///tmp/a%20b/%231%3Fx%25/open.html"},
      {"C:\\Users\\J\xC3\xB6rg\\AppData\\Local\\Brantel\\open.html", PathStyle::kWindows,
       "file:///C:/Users/J%C3%B6rg/AppData/Local/Brantel/open.html"},
      {"\\\\server\\share\\Brantel\\open.html", PathStyle::kWindows,
       "file://server/share/Brantel/open.html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileUrl(c.path, c.style), c.url) << c.path;
  }
}

// The '&' in the address must appear as &amp; in both the refresh target and the link, and no raw
// "&view" may remain anywhere in the page.
TEST(OpenPageTest, ForwardsToTheAddressEscapedForHtml) {
  const std::string url = "http://127.0.0.1:17682/?key=0123456789abcdef0123456789abcdef";
  const std::string page = openPageHtml(url + "&view=errors");
  const std::string to = url + "&amp;view=errors";
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + to + "\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"" + to + "\">"), std::string::npos) << page;
  // no-referrer keeps the page's address, key included, out of the Referer header of the page it
  // forwards to.
  EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
  EXPECT_EQ(page.find("&view"), std::string::npos);
  // Quotes and angle brackets in the address are escaped, so the input cannot close the attribute
  // and open a script element.
  EXPECT_EQ(openPageHtml("\"><script>").find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace brantel
