#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"

namespace brantel::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() joined with rel by the native separator.
  std::string at(const std::string& rel) const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
// Makes a named pipe at path; false where the system has none (Windows).
bool makePipe(const std::string& path);
// Opens the existing file at path as a virus scanner does, sharing neither
// writing nor deleting, and closes it after hold on a thread of its own;
// false where other programs cannot keep a file from being replaced (POSIX).
bool holdFile(const std::string& path, std::chrono::milliseconds hold);
// The access rules of path in the system's own text (SDDL on Windows);
// empty where there are none but the mode bits (POSIX).
std::string accessRules(const std::string& path);
// Sets the process's umask and returns the one before (POSIX); does nothing
// and returns 0 where there is none (Windows).
int setUmask(int mask);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Whether links to folders can be made under dir.
bool linksAllowed(const std::string& dir);
// Names of the entries of a folder, sorted.
std::vector<std::string> listNames(const std::string& dir);

// A clock that moves only when the test moves it. Threads that wait on it
// block until the test advances the time past their deadline. The wall clock
// and the monotonic clock move together, unless the test sets the wall clock
// alone (as a user changing the system time does).
class FakeClock : public Clock {
 public:
  FakeClock();  // starts at 2026-03-01 12:00:00 UTC
  explicit FakeClock(TimePoint start) : wall_(start) {}

  TimePoint now() override;
  SteadyPoint steadyNow() override;
  bool waitUntil(SteadyPoint deadline, std::stop_token stop) override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone, forward or back.
  void set(TimePoint t);
  // Waits (up to 20 s of real time) until at least n threads are blocked in
  // waitUntil with a deadline still ahead; returns false on timeout. After
  // advance(), this tells that the woken workers have finished their step.
  bool waitForSleepers(int n);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint wall_;                                // guarded by mu_
  SteadyPoint steady_{std::chrono::hours(1000)};  // guarded by mu_
  std::multiset<SteadyPoint> waiting_;            // guarded by mu_: deadlines of blocked threads
};

// A clock for code that polls until a deadline from one thread: each wait
// moves the time to its deadline at once, so a wait of 30 s takes none. It
// counts the waits and tells onWait of each, so a test can change the world
// after a chosen number of polls. The wall clock follows the monotonic one.
class JumpClock : public Clock {
 public:
  TimePoint now() override {
    return TimePoint() + std::chrono::duration_cast<TimePoint::duration>(now_ - SteadyPoint());
  }
  SteadyPoint steadyNow() override { return now_; }
  bool waitUntil(SteadyPoint deadline, std::stop_token) override {
    waits++;
    if (onWait) onWait(waits);
    if (deadline > now_) now_ = deadline;
    return true;
  }
  SteadyPoint now_ = SteadyPoint() + std::chrono::hours(1);
  int waits = 0;
  std::function<void(int)> onWait;
};

// File operations that FaultEnv can make fail.
enum class Op {
  kCreate,
  kWrite,
  kShortWrite,
  kSync,
  kClose,
  kRename,
  kRemove,
  kStat,
  kList,
  kMkdir,
  kOpenRead,
  kOpenHeld,    // another program holds the file open for writing (a Busy Status)
  kRenameHeld,  // another program holds the file at a rename's target (a Busy Status)
  kRead,
  kReadAt,      // a positioned read (ReadableFile::readAt)
  kNativeCopy,  // the system refuses to copy between two files (Unsupported)
  kRemote,      // the file read lies on a network share (ReadableFile::local is false)
};

// An Env that forwards to the real one but fails chosen operations.
class FaultEnv : public EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(Env::Default()) {}

  // Makes the nth (1-based, counted from this call) operation op on a path
  // for which filter returns true (every path when filter is empty) fail with
  // message. kShortWrite writes half of the data and reports "short write".
  void failAt(Op op, int nth, std::string message = "injected fault",
              std::function<bool(const std::string&)> filter = {});
  // Makes every matching operation op fail from now on.
  void failAlways(Op op, std::string message = "injected fault",
                  std::function<bool(const std::string&)> filter = {});
  void clear();
  // The free space that every folder reports, when not negative; the real
  // one otherwise.
  int64_t freeSpace = -1;
  // Counts matching calls, failed or not, since the rule was set.
  int calls(Op op);
  // Bytes taken from the file at path through every reader opened on it
  // (reads, positioned reads and the system's copies), since the Env was made.
  int64_t bytesRead(const std::string& path);
  void countRead(const std::string& path, size_t n);

  // Decides whether this call fails; used by the wrapped files too.
  bool shouldFail(Op op, const std::string& path, std::string* message);
  // Wraps every file opened for writing, by path or through a folder, so
  // that the rules reach its writes; tests override it to act on them.
  virtual std::unique_ptr<WritableFile> wrapWritable(const std::string& path,
                                                     std::unique_ptr<WritableFile> file);

  Status newWritableFile(const std::string& path, WriteMode mode, int perm,
                         std::unique_ptr<WritableFile>* out) override;
  Status newReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status createDirs(const std::string& path, int perm) override;
  Status stat(const std::string& path, FileInfo* info) override;
  Status listDir(const std::string& dir, const std::function<bool(const std::string&)>& wantInfo,
                 std::vector<DirEntry>* out) override;
  // Folder operations fail by the same rules, on the entry's full path; with
  // create, kMkdir fails the opening.
  Status openFolder(const std::string& root, const std::string& rel, bool create, int perm,
                    std::unique_ptr<Folder>* out, FileId* rootId = nullptr) override;

 private:
  struct Rule {
    int nth = 0;  // 0: always
    int seen = 0;
    std::string message;
    std::function<bool(const std::string&)> filter;
  };
  std::mutex mu_;
  std::map<Op, Rule> rules_;                  // guarded by mu_
  std::map<std::string, int64_t> bytesRead_;  // guarded by mu_
};

}  // namespace brantel::testing

namespace brantel::testing {

// An Env that holds the first write to a matching path inside the seam until
// the test lets it go: the open of a file for writing (appends included) or
// the rename that puts a saved file in place. Shows what waits for the disk.
class GateEnv : public EnvWrapper {
 public:
  explicit GateEnv(std::function<bool(const std::string&)> match)
      : EnvWrapper(Env::Default()), match_(std::move(match)) {}

  // Waits (up to 20 s) until a write is held; false on timeout.
  bool waitUntilHeld();
  // Lets the held write, and every later one, go on.
  void release();

  Status newWritableFile(const std::string& path, WriteMode mode, int perm,
                         std::unique_ptr<WritableFile>* out) override;
  Status rename(const std::string& from, const std::string& to) override;

 private:
  void hold(const std::string& path);

  std::function<bool(const std::string&)> match_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;      // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

}  // namespace brantel::testing
