/*
 * Backs the fixture ladder by opening a Manager, setting file times, and running the current test
 * again in a child process under another account or on a small tmpfs. The continue* functions are
 * called at a test's start. True means the test goes on in this process. False means the caller
 * returns, because the outcome was already decided by a skip or by a child run whose exit status
 * was recorded as an expectation.
 */
#include "tests/support/fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/path.h"

namespace fs = std::filesystem;

namespace brantel::testing {

std::unique_ptr<Manager> openManager(const std::string& dataDir, Env* env, Clock* clock) {
  std::unique_ptr<Manager> m;
  Status s = Manager::NewManager(dataDir, &m, {env, clock});
  EXPECT_TRUE(s.ok()) << s.message();
  return m;
}

void makeFolder(const std::string& path) { fs::create_directories(path); }

void touch(const std::string& path, TimePoint t) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

bool inChild() { return std::getenv("BRANTEL_CHILD") != nullptr; }

bool ReruninChild(const std::string& prefix, const std::string& environment) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The child runs this same binary, found through the /proc link, filtered to this one test by
  // suite and test name, e.g. --gtest_filter=JobTest.Copies.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = "BRANTEL_CHILD=1 " + environment + " " + prefix + " '" + self +
                          "' --gtest_filter=" + info->test_suite_name() + "." + info->name();
  // Any nonzero exit counts as a failed child, including a failure of the prefix command itself.
  return std::system(cmd.c_str()) == 0;
}

bool modesIgnored(const std::string& scratch) {
  const std::string dir = joinPath(scratch, "ro-probe");
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0555));
  bool created = std::ofstream(joinPath(dir, "x")).is_open();
  // Restores write access so the folder can be probed again and later removed.
  fs::permissions(dir, fs::perms(0755));
  return created;
}

namespace {

// Marks the current test skipped; its caller returns.
void skip(const char* why) { GTEST_SKIP() << why; }

}  // namespace

bool continueWhereModesHold(const std::string& scratch) {
  // The child skips this branch because ReruninChild sets BRANTEL_CHILD.
  if (!inChild() && modesIgnored(scratch)) {
    if (std::system("setpriv --version >/dev/null 2>&1") != 0) {
      skip("running with modes ignored and without setpriv: read-only not tested");
      return false;
    }
    // Runs again as uid and gid 65534 with no extra groups, an account for which folder modes
    // hold.
    EXPECT_TRUE(ReruninChild("setpriv --reuid=65534 --regid=65534 --clear-groups"));
    return false;
  }
  // Probes a second time: a child that still ignores modes could not test anything.
  if (modesIgnored(scratch)) {
    ADD_FAILURE() << "child still ignores modes";
    return false;
  }
  return true;
}

bool continueOnSmallDisk(const std::string& scratch, std::string* mount) {
  if (inChild()) {
    const char* small = std::getenv("BRANTEL_SMALL_DISK");
    if (small == nullptr) {
      ADD_FAILURE() << "child without BRANTEL_SMALL_DISK";
      return false;
    }
    *mount = small;
    return true;
  }
  if (std::system("unshare -Urm true >/dev/null 2>&1") != 0) {
    skip("unshare -Urm is not allowed here: full disk not tested");
    return false;
  }
  const std::string folder = joinPath(scratch, "small");
  fs::create_directory(folder);
  // Inside the new namespace the shell mounts the tmpfs over the folder named by
  // BRANTEL_SMALL_DISK, then execs the test binary ($0) with its filter arguments in place of
  // itself.
  EXPECT_TRUE(
      ReruninChild("unshare -Urm sh -c 'mount -t tmpfs -o size=1m none \"$BRANTEL_SMALL_DISK\" "
                   "&& exec \"$0\" \"$@\"'",
                   "BRANTEL_SMALL_DISK='" + folder + "'"));
  return false;
}

}  // namespace brantel::testing
