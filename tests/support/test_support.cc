/*
 * Test doubles and file helpers: a scratch folder removed on destruction, small file utilities, a
 * FakeClock that sleepers wait on until the test advances it, a FaultEnv that injects failures
 * into file operations, and a GateEnv that parks a write until released. FaultEnv checks its
 * per-Op rules in shouldFail before forwarding to target(). The files and folders it opens are
 * wrapped, so reads, writes, copies and per-entry folder operations consult the same rules and add
 * to a per-path count of bytes read. FakeClock keeps the deadlines of blocked waiters in a
 * multiset, which waitForSleepers counts so a test knows when workers have gone back to sleep.
 */
#include "tests/support/test_support.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/path.h"

namespace fs = std::filesystem;

namespace brantel::testing {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("brantel-test-" + std::to_string(rd()));
    std::error_code ec;
    // A name that is already taken makes create_directory return false, so another random number
    // is drawn.
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers of permission tests removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Adding owner_all keeps the existing bits and lets the owner enter and delete inside each
    // entry. An error from the walk or from this change stops the walk, and remove_all then
    // removes what it can.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::at(const std::string& rel) const { return joinPath(path_, rel); }

void writeFile(const std::string& path, const std::string& content) {
  // Missing parent folders are made first. trunc replaces any earlier content and binary writes
  // the bytes unchanged.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as existing; an error
  // gives false.
  return fs::exists(fs::symlink_status(path, ec));
}

bool linksAllowed(const std::string& dir) {
  std::error_code made;
  // Only the creation's error decides the answer; the probe link is removed either way.
  fs::create_directory_symlink(dir, joinPath(dir, "probe-link"), made);
  std::error_code ignored;
  fs::remove(joinPath(dir, "probe-link"), ignored);
  return !made;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted for stable comparisons. A folder that
  // cannot be opened yields an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

FakeClock::FakeClock()
    : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1772366400))) {}

TimePoint FakeClock::now() {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyPoint FakeClock::steadyNow() {
  std::lock_guard lock(mu_);
  return steady_;
}

bool FakeClock::waitUntil(SteadyPoint deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Registering the deadline and notifying before waiting lets waitForSleepers count this thread
  // as a sleeper.
  auto it = waiting_.insert(deadline);
  cv_.notify_all();
  // Woken by advance() or by the stop request, and looking again every
  // 50 ms of real time as well: a fake clock has no deadline of its own, so a
  // stop request whose wake-up went astray would leave the sleeper waiting
  // forever (a test under Wine hung so in a worker's stop, once in six runs).
  while (!cv_.wait_for(lock, stop, std::chrono::milliseconds(50), [&] {
    // A deadline at or before the current time ends the wait at once.
    return steady_ >= deadline;
  }) && !stop.stop_requested()) {
  }
  // Erasing by iterator removes only this thread's entry, even when other threads share the same
  // deadline.
  waiting_.erase(it);
  cv_.notify_all();
  // False whenever a stop was requested, even if the deadline was also reached.
  return !stop.stop_requested();
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Both clocks move by the same amount, converted to each clock's tick. For example, advance(1s)
  // wakes a sleeper whose deadline was 1 s ahead.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  cv_.notify_all();
}

void FakeClock::set(TimePoint t) {
  std::lock_guard lock(mu_);
  // Only the wall clock moves, so no deadline is reached by this; the notify just lets waiters
  // re-check.
  wall_ = t;
  cv_.notify_all();
}

bool FakeClock::waitForSleepers(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
    // Only deadlines strictly after steady_ count, so a thread whose deadline has passed but has
    // not woken yet is left out. Example: steady_ at 10 s with deadlines {10 s, 11 s, 12 s} gives
    // 2.
    int ahead = static_cast<int>(std::distance(waiting_.upper_bound(steady_), waiting_.end()));
    return ahead >= n;
  });
}

void FaultEnv::failAt(Op op, int nth, std::string message,
                      std::function<bool(const std::string&)> filter) {
  std::lock_guard lock(mu_);
  // A new rule replaces any earlier one for op and restarts its count at zero, so nth counts from
  // this call.
  rules_[op] = Rule{nth, 0, std::move(message), std::move(filter)};
}

void FaultEnv::failAlways(Op op, std::string message,
                          std::function<bool(const std::string&)> filter) {
  // nth 0 means that every matching call fails.
  failAt(op, 0, std::move(message), std::move(filter));
}

void FaultEnv::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

int FaultEnv::calls(Op op) {
  std::lock_guard lock(mu_);
  auto it = rules_.find(op);
  // Counts exist only while a rule for op does, so the result is 0 before failAt and after
  // clear().
  return it == rules_.end() ? 0 : it->second.seen;
}

int64_t FaultEnv::bytesRead(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = bytesRead_.find(path);
  return it == bytesRead_.end() ? 0 : it->second;
}

void FaultEnv::countRead(const std::string& path, size_t n) {
  std::lock_guard lock(mu_);
  bytesRead_[path] += static_cast<int64_t>(n);
}

bool FaultEnv::shouldFail(Op op, const std::string& path, std::string* message) {
  std::lock_guard lock(mu_);
  auto it = rules_.find(op);
  if (it == rules_.end()) return false;
  Rule& r = it->second;
  // Calls rejected by the filter are neither counted nor failed.
  if (r.filter && !r.filter(path)) return false;
  r.seen++;
  // Example: with failAt(kWrite, 2), the first matching write sees seen 1 and passes, the second
  // sees 2 and fails, and the third sees 3 and passes.
  if (r.nth != 0 && r.seen != r.nth) return false;
  *message = r.message;
  return true;
}

namespace {

class FaultReadableFile : public ReadableFile {
 public:
  FaultReadableFile(FaultEnv* env, std::string path, std::unique_ptr<ReadableFile> base)
      : env_(env), path_(std::move(path)), base_(std::move(base)) {}
  // A failed read reports zero bytes and leaves the real file untouched. Successful reads add
  // their byte count to bytesRead for this path.
  Status read(char* buf, size_t size, size_t* got) override {
    std::string msg;
    if (readFails(&msg)) {
      *got = 0;
      return Status::Error(msg);
    }
    Status s = base_->read(buf, size, got);
    env_->countRead(path_, *got);
    return s;
  }
  Status readAt(int64_t offset, char* buf, size_t size, size_t* got) override {
    std::string msg;
    if (env_->shouldFail(Op::kReadAt, path_, &msg)) {
      *got = 0;
      return Status::Error(msg);
    }
    Status s = base_->readAt(offset, buf, size, got);
    env_->countRead(path_, *got);
    return s;
  }
  // Local as the real file is, unless a kRemote rule puts it on a share.
  bool local() const override {
    std::string msg;
    // Each call counts as a kRemote call whenever a rule for it exists; the base file is asked
    // only if the rule lets it through.
    return !env_->shouldFail(Op::kRemote, path_, &msg) && base_->local();
  }
  // Whether the kRead rules fail this read, or a copy from this file.
  bool readFails(std::string* msg) { return env_->shouldFail(Op::kRead, path_, msg); }
  ReadableFile& base() { return *base_; }
  const std::string& path() const { return path_; }
  // Fails by the kStat rules: the look-up of an open file.
  Status info(FileInfo* out) override {
    std::string msg;
    if (env_->shouldFail(Op::kStat, path_, &msg)) return Status::Error(msg);
    return base_->info(out);
  }
  // Seeking is never failed.
  Status seek(int64_t offset) override { return base_->seek(offset); }

 private:
  FaultEnv* env_;
  std::string path_;
  std::unique_ptr<ReadableFile> base_;
};

class FaultWritableFile : public WritableFile {
 public:
  FaultWritableFile(FaultEnv* env, std::string path, std::unique_ptr<WritableFile> base)
      : env_(env), path_(std::move(path)), base_(std::move(base)) {}

  // kWrite is checked before kShortWrite. With both rules set, a write fails outright, and that
  // call is not counted by the kShortWrite rule.
  Status write(const char* data, size_t size, size_t* written) override {
    std::string msg;
    if (env_->shouldFail(Op::kWrite, path_, &msg)) {
      *written = 0;
      return Status::Error(msg);
    }
    if (env_->shouldFail(Op::kShortWrite, path_, &msg)) {
      // Example: a 10-byte write passes 5 bytes to the real file, written reports what was
      // written, and the call still fails.
      Status s = base_->write(data, size / 2, written);
      if (!s.ok()) return s;
      return Status::Error("short write");
    }
    return base_->write(data, size, written);
  }
  // A hole is a write to the rules.
  Status writeZeros(size_t size, size_t* written) override {
    std::string msg;
    if (env_->shouldFail(Op::kWrite, path_, &msg)) {
      *written = 0;
      return Status::Error(msg);
    }
    return base_->writeZeros(size, written);
  }
  // The system's copy, a copy buffer at a time so that the rules count its
  // chunks as they count writes; kRead rules of the source apply as well.
  Status copyFrom(ReadableFile& src, size_t size, size_t* copied) override {
    // Each call copies at most 1 MiB, so the caller loops and each chunk meets the write rules
    // separately.
    constexpr size_t kChunk = 1 << 20;
    *copied = 0;
    std::string msg;
    // The system's refusal to copy is reported as Unsupported rather than as Error, and it is
    // checked before kWrite.
    if (env_->shouldFail(Op::kNativeCopy, path_, &msg)) return Status::Unsupported(msg);
    if (env_->shouldFail(Op::kWrite, path_, &msg)) return Status::Error(msg);
    ReadableFile* from = &src;
    // For a wrapped source, its kRead rules apply here and the real copy is handed the unwrapped
    // file.
    auto* fault = dynamic_cast<FaultReadableFile*>(&src);
    if (fault != nullptr) {
      if (fault->readFails(&msg)) return Status::Error(msg);
      from = &fault->base();
    }
    size = std::min(size, kChunk);
    Status s;
    if (env_->shouldFail(Op::kShortWrite, path_, &msg)) {
      s = base_->copyFrom(*from, size / 2, copied);
      if (s.ok()) s = Status::Error("short write");
    } else {
      s = base_->copyFrom(*from, size, copied);
    }
    // Copied bytes are credited to the source path, so bytesRead includes the system's copies.
    if (fault != nullptr) env_->countRead(fault->path(), *copied);
    return s;
  }
  Status sync() override {
    std::string msg;
    if (env_->shouldFail(Op::kSync, path_, &msg)) return Status::Error(msg);
    return base_->sync();
  }
  Status close() override {
    std::string msg;
    // The real file is closed before the kClose rule is checked, so an injected close failure
    // still releases it.
    Status s = base_->close();
    if (env_->shouldFail(Op::kClose, path_, &msg)) return Status::Error(msg);
    return s;
  }

 private:
  FaultEnv* env_;
  std::string path_;
  std::unique_ptr<WritableFile> base_;
};

// A folder whose operations the FaultEnv's rules fail like those on paths:
// the rules see the full path of each entry.
class FaultFolder : public Folder {
 public:
  FaultFolder(FaultEnv* env, std::unique_ptr<Folder> base) : env_(env), base_(std::move(base)) {}

  const std::string& path() const override { return base_->path(); }

  Status stat(const std::string& name, FileInfo* info) override {
    std::string msg;
    // Rules match on the folder path joined with the entry name, so one filter written for full
    // paths serves both Env and folder calls.
    if (env_->shouldFail(Op::kStat, at(name), &msg)) return Status::Error(msg);
    return base_->stat(name, info);
  }
  Status openRead(const std::string& name, std::unique_ptr<ReadableFile>* out,
                  FileInfo* info) override {
    std::string msg;
    if (env_->shouldFail(Op::kOpenRead, at(name), &msg)) return Status::Error(msg);
    // The held-open case gives Busy; because it is checked after kOpenRead, an Error rule on the
    // same path wins.
    if (env_->shouldFail(Op::kOpenHeld, at(name), &msg)) return Status::Busy(msg);
    std::unique_ptr<ReadableFile> base;
    Status s = base_->openRead(name, &base, info);
    if (s.ok()) *out = std::make_unique<FaultReadableFile>(env_, at(name), std::move(base));
    return s;
  }
  Status createFile(const std::string& name, int perm,
                    std::unique_ptr<WritableFile>* out) override {
    std::string msg;
    if (env_->shouldFail(Op::kCreate, at(name), &msg)) return Status::Error(msg);
    std::unique_ptr<WritableFile> base;
    Status s = base_->createFile(name, perm, &base);
    // Going through wrapWritable lets test overrides also see files created inside folders.
    if (s.ok()) *out = env_->wrapWritable(at(name), std::move(base));
    return s;
  }
  Status rename(const std::string& from, const std::string& to) override {
    std::string msg;
    // Both rename rules match the target path, not the source.
    if (env_->shouldFail(Op::kRename, at(to), &msg)) return Status::Error(msg);
    if (env_->shouldFail(Op::kRenameHeld, at(to), &msg)) return Status::Busy(msg);
    return base_->rename(from, to);
  }
  Status remove(const std::string& name) override {
    std::string msg;
    if (env_->shouldFail(Op::kRemove, at(name), &msg)) return Status::Error(msg);
    return base_->remove(name);
  }
  Status freeSpace(int64_t* bytes) override {
    // A negative value passes through; for example, freeSpace = 0 makes every folder report a full
    // disk.
    if (env_->freeSpace < 0) return base_->freeSpace(bytes);
    *bytes = env_->freeSpace;
    return Status();
  }
  Status grantNewFileRights(const std::string& name) override {
    return base_->grantNewFileRights(name);
  }

 private:
  std::string at(const std::string& name) const { return joinPath(base_->path(), name); }

  FaultEnv* env_;
  std::unique_ptr<Folder> base_;
};

}  // namespace

Status FaultEnv::newWritableFile(const std::string& path, WriteMode mode, int perm,
                                 std::unique_ptr<WritableFile>* out) {
  std::string msg;
  if (shouldFail(Op::kCreate, path, &msg)) return Status::Error(msg);
  std::unique_ptr<WritableFile> base;
  // The call is forwarded only after the rule check, so an injected failure never touches the
  // disk.
  Status s = target()->newWritableFile(path, mode, perm, &base);
  if (!s.ok()) return s;
  *out = wrapWritable(path, std::move(base));
  return Status();
}

std::unique_ptr<WritableFile> FaultEnv::wrapWritable(const std::string& path,
                                                     std::unique_ptr<WritableFile> file) {
  return std::make_unique<FaultWritableFile>(this, path, std::move(file));
}

Status FaultEnv::newReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) {
  std::string msg;
  if (shouldFail(Op::kOpenRead, path, &msg)) return Status::Error(msg);
  std::unique_ptr<ReadableFile> base;
  Status s = target()->newReadableFile(path, &base);
  if (!s.ok()) return s;
  *out = std::make_unique<FaultReadableFile>(this, path, std::move(base));
  return Status();
}

Status FaultEnv::rename(const std::string& from, const std::string& to) {
  std::string msg;
  if (shouldFail(Op::kRename, to, &msg)) return Status::Error(msg);
  if (shouldFail(Op::kRenameHeld, to, &msg)) return Status::Busy(msg);
  return target()->rename(from, to);
}

Status FaultEnv::remove(const std::string& path) {
  std::string msg;
  if (shouldFail(Op::kRemove, path, &msg)) return Status::Error(msg);
  return target()->remove(path);
}

Status FaultEnv::createDirs(const std::string& path, int perm) {
  std::string msg;
  if (shouldFail(Op::kMkdir, path, &msg)) return Status::Error(msg);
  return target()->createDirs(path, perm);
}

Status FaultEnv::stat(const std::string& path, FileInfo* info) {
  std::string msg;
  if (shouldFail(Op::kStat, path, &msg)) return Status::Error(msg);
  return target()->stat(path, info);
}

Status FaultEnv::openFolder(const std::string& root, const std::string& rel, bool create, int perm,
                            std::unique_ptr<Folder>* out, FileId* rootId) {
  std::string msg;
  // kMkdir is checked only when create asks for the folder to be made, on root joined with rel.
  if (create && shouldFail(Op::kMkdir, joinPath(root, rel), &msg)) return Status::Error(msg);
  std::unique_ptr<Folder> base;
  Status s = target()->openFolder(root, rel, create, perm, &base, rootId);
  // Wrapping the folder carries the rules down to operations on its entries.
  if (s.ok()) *out = std::make_unique<FaultFolder>(this, std::move(base));
  return s;
}

Status FaultEnv::listDir(const std::string& dir,
                         const std::function<bool(const std::string&)>& wantInfo,
                         std::vector<DirEntry>* out) {
  std::string msg;
  if (shouldFail(Op::kList, dir, &msg)) return Status::Error(msg);
  return target()->listDir(dir, wantInfo, out);
}

}  // namespace brantel::testing

namespace brantel::testing {

void GateEnv::hold(const std::string& path) {
  // Non-matching paths pass straight through without taking the lock.
  if (!match_(path)) return;
  std::unique_lock lock(mu_);
  if (released_) return;
  held_ = true;
  cv_.notify_all();
  // Every matching call that arrives before release() blocks here; after release(), none do.
  cv_.wait(lock, [&] { return released_; });
}

bool GateEnv::waitUntilHeld() {
  std::unique_lock lock(mu_);
  // held_ stays true after release, so a later call returns at once.
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
}

void GateEnv::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

Status GateEnv::newWritableFile(const std::string& path, WriteMode mode, int perm,
                                std::unique_ptr<WritableFile>* out) {
  // Holding comes before forwarding, so the file is not opened until the test releases it.
  hold(path);
  return EnvWrapper::newWritableFile(path, mode, perm, out);
}

Status GateEnv::rename(const std::string& from, const std::string& to) {
  // A rename is held on its target path, before the saved file is moved into place.
  hold(to);
  return EnvWrapper::rename(from, to);
}

}  // namespace brantel::testing
