#include "core/engine/transfer.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/data_folder.h"
#include "core/times.h"
#include "core/vocabulary.h"
#include "platform/mutex.h"
#include "platform/path.h"
#include "platform/scope_guard.h"
#include "platform/sha256.h"

namespace brantel {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;
// What the system copies between two looks at the cancellation token: long
// enough that the calls cost nothing beside the copy, short enough that a
// cancelled copy stops within a fraction of a second on a local disk.
constexpr size_t kNativeChunk = 16 << 20;
constexpr int kAlternateTries = 20;
// Verification compares SHA-256 digests of the source and of the copy
// segment by segment: the digests of a file's segments stand for its bytes
// as its whole digest does, and the segments of the flushed copy can be read
// back on two cores at once.
constexpr int64_t kSegment = 8 << 20;

using Digests = std::vector<Digest>;

// How many segments a file of size bytes has: at least one, so that an
// empty file has the digest of no bytes.
size_t segmentsOf(int64_t size) {
  return static_cast<size_t>(std::max<int64_t>(1, (size + kSegment - 1) / kSegment));
}

// SHA-256 over a stream, one digest per kSegment bytes.
class SegmentHash {
 public:
  void update(const char* data, size_t n) {
    while (n > 0) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(n, kSegment - inSegment_));
      hash_->update(data, take);
      data += take;
      n -= take;
      inSegment_ += static_cast<int64_t>(take);
      if (inSegment_ == kSegment) {
        digests_.push_back(hash_->finish());
        hash_ = std::make_unique<Sha256>();
        inSegment_ = 0;
      }
    }
  }
  Digests finish() {
    if (inSegment_ > 0 || digests_.empty()) digests_.push_back(hash_->finish());
    return std::move(digests_);
  }

 private:
  std::unique_ptr<Sha256> hash_ = std::make_unique<Sha256>();
  int64_t inSegment_ = 0;
  Digests digests_;
};

// The folder below j.Destination and the name where src lands.
Status placeTarget(const Job& j, const std::string& src, std::string* dir, std::string* name) {
  *name = std::string(baseName(src));
  if (!j.Preserve) {
    *dir = std::string();
    return Status();
  }
  // A path outside the source would lead the copy out of the destination.
  std::string rel;
  if (placeOf(j.Source, src, &rel) != Placement::kBelow) {
    return Status::Error("can't make " + src + " relative to " + j.Source);
  }
  *dir = dirName(rel);
  if (*dir == ".") dir->clear();
  return Status();
}

// Opens the source as the scan saw it: reached below the Job's source folder
// without following links, and the same file the scan listed.
Status openSource(Env* env, const Job& j, const std::string& src, const Stamp& expect,
                  std::unique_ptr<ReadableFile>* in) {
  std::string rel;
  if (placeOf(j.Source, src, &rel) != Placement::kBelow) {
    return Status::Error("can't make " + src + " relative to " + j.Source);
  }
  std::string dir = dirName(rel);
  if (dir == ".") dir.clear();
  std::unique_ptr<Folder> folder;
  Status s = env->openFolder(j.Source, dir, false, 0, &folder);
  if (s.ok()) {
    FileInfo opened;
    s = folder->openRead(std::string(baseName(rel)), in, &opened);
    if (s.ok() && (opened.size != expect.Bytes || opened.modifiedNs != expect.Modified ||
                   (expect.Id.known() && opened.id != expect.Id))) {
      in->reset();
      s = Status::Error("source changed during copy");
    }
  }
  return s;
}

// SHA-256 per segment over a stream of chunks, computed on a second thread
// while the caller reads (and writes) the next chunk: two buffers take turns, one
// being filled while the other is hashed. With parallel off (a stream of at
// most one chunk) no thread is started and submit() hashes at once.
//
// Thread rules: next() and submit() are called by one thread, in turns; the
// hasher thread touches only the buffer handed to it and hash_; hash_ is
// read by finish() after the thread has been joined.
class PipelinedHash {
 public:
  explicit PipelinedHash(bool parallel) {
    bufs_[0] = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    if (!parallel) return;
    bufs_[1] = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    thread_ = std::thread([this] { run(); });
  }
  ~PipelinedHash() { stop(); }
  PipelinedHash(const PipelinedHash&) = delete;
  PipelinedHash& operator=(const PipelinedHash&) = delete;

  // The buffer to fill next (kCopyBuffer bytes); waits until the hasher is
  // done with what it held before.
  char* next() EXCLUDES(mu_) {
    if (!thread_.joinable()) return bufs_[0].get();
    MutexLock lock(&mu_);
    while (submitted_ - hashed_ >= 2) changed_.wait(&mu_);
    return bufs_[submitted_ % 2].get();
  }

  // Hands the first n bytes of the buffer that next() returned to the hash.
  void submit(size_t n) EXCLUDES(mu_) {
    if (!thread_.joinable()) {
      hash_.update(bufs_[0].get(), n);
      return;
    }
    MutexLock lock(&mu_);
    sizes_[submitted_ % 2] = n;
    submitted_++;
    changed_.notifyAll();
  }

  // The digests of the segments of every chunk submitted.
  Digests finish() EXCLUDES(mu_) {
    stop();
    return hash_.finish();
  }

 private:
  void run() EXCLUDES(mu_) {
    mu_.lock();
    for (;;) {
      while (!closed_ && hashed_ == submitted_) changed_.wait(&mu_);
      if (hashed_ == submitted_) break;  // closed, and every chunk hashed
      const uint64_t slot = hashed_ % 2;
      const size_t n = sizes_[slot];
      // The buffer is the hasher's until hashed_ moves past it.
      mu_.unlock();
      hash_.update(bufs_[slot].get(), n);
      mu_.lock();
      hashed_++;
      changed_.notifyAll();
    }
    mu_.unlock();
  }

  // Lets the hasher finish what was submitted, and joins it.
  void stop() EXCLUDES(mu_) {
    if (!thread_.joinable()) return;
    {
      MutexLock lock(&mu_);
      closed_ = true;
      changed_.notifyAll();
    }
    thread_.join();
  }

  std::unique_ptr<char[]> bufs_[2];
  SegmentHash hash_;
  Mutex mu_;
  CondVar changed_;  // submitted_, hashed_ or closed_ moved
  size_t sizes_[2] GUARDED_BY(mu_) = {0, 0};
  uint64_t submitted_ GUARDED_BY(mu_) = 0;  // chunks handed over
  uint64_t hashed_ GUARDED_BY(mu_) = 0;     // chunks hashed
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// SHA-256 per segment of a source on a local disk, read on a second thread
// at its own offsets while the caller copies the same open file from its
// position with the system's copy. Each of the two reads the bytes once;
// the second read mostly comes from memory. A source on a network share is
// never read twice: it is hashed from the copy's buffer (PipelinedHash).
//
// It reads to the end of the file, but stops once it has passed limit
// bytes: the file then changed, which the caller's check of the source
// finds, and a file that keeps growing is not chased.
//
// Thread rules: the thread alone touches hash_ and err_ until finish() or
// the destructor has joined it; in must outlive this object.
class SideHash {
 public:
  SideHash(std::stop_token ctx, ReadableFile& in, int64_t limit)
      : thread_([this, ctx, &in, limit](std::stop_token own) { run(ctx, own, in, limit); }) {}
  SideHash(const SideHash&) = delete;
  SideHash& operator=(const SideHash&) = delete;

  // Waits for the end, and gives the digests of what was read.
  Status finish(Digests* out) {
    thread_.join();
    if (err_.ok()) *out = hash_.finish();
    return err_;
  }

 private:
  void run(std::stop_token ctx, std::stop_token own, ReadableFile& in, int64_t limit) {
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    int64_t offset = 0;
    while (offset <= limit) {
      if (ctx.stop_requested() || own.stop_requested()) {
        err_ = Status::Cancelled();
        return;
      }
      size_t got = 0;
      err_ = in.readAt(offset, buf.get(), kCopyBuffer, &got);
      if (!err_.ok() || got == 0) return;
      hash_.update(buf.get(), got);
      offset += static_cast<int64_t>(got);
    }
  }

  SegmentHash hash_;
  Status err_;
  // Last, so that it starts once the members above exist and is stopped
  // and joined before they go.
  std::jthread thread_;
};

// The digests of the segments of the file name in folder, whose size is
// meant to be size: the last segment is read to the end, so that a file
// longer or shorter than that gives other digests. With more than one
// segment and a second core, two readers take turns over the segments.
Status hashSegments(Folder& folder, const std::string& name, int64_t size, Digests* out) {
  const size_t count = segmentsOf(size);
  out->assign(count, Digest{});
  const size_t readers = count > 1 && std::thread::hardware_concurrency() > 1 ? 2 : 1;
  std::vector<Status> errs(readers);
  auto read = [&](size_t first) {
    std::unique_ptr<ReadableFile> in;
    FileInfo info;
    Status s = folder.openRead(name, &in, &info);
    // Busy speaks of the source alone (a file still being written); our own
    // copy held by another program is a failure like any other.
    if (s.isBusy()) s = Status::Error(s.message());
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    for (size_t i = first; s.ok() && i < count; i += readers) {
      if (i > 0) s = in->seek(static_cast<int64_t>(i) * kSegment);
      const bool last = i + 1 == count;
      int64_t left = kSegment;
      Sha256 hash;
      while (s.ok() && (last || left > 0)) {
        const size_t want = last ? kCopyBuffer : std::min<size_t>(kCopyBuffer, left);
        size_t got = 0;
        s = in->read(buf.get(), want, &got);
        if (got == 0) break;
        hash.update(buf.get(), got);
        left -= static_cast<int64_t>(got);
      }
      (*out)[i] = hash.finish();
    }
    errs[first] = s;
  };
  std::thread second;
  if (readers > 1) second = std::thread(read, 1);
  read(0);
  if (second.joinable()) second.join();
  for (const Status& s : errs) {
    if (!s.ok()) return s;
  }
  return Status();
}

// Copies with the system's own copy, a chunk at a time so that cancellation
// is seen between chunks. Stops without an error where the system refuses
// and where it reports the end; the buffer loop then goes on from there, so
// that a refusal halfway loses nothing and the end is confirmed by a read.
Status copyNative(std::stop_token ctx, ReadableFile& in, WritableFile& out, int64_t* written) {
  for (;;) {
    if (ctx.stop_requested()) return Status::Cancelled();
    size_t n = 0;
    Status s = out.copyFrom(in, kNativeChunk, &n);
    *written += static_cast<int64_t>(n);
    if (s.isUnsupported() || (s.ok() && n == 0)) return Status();
    if (!s.ok()) return s;
  }
}

// The buffer loop: reads a chunk, writes it, and hands it to the hash (when
// there is one) only once it is written.
Status copyBuffered(std::stop_token ctx, ReadableFile& in, WritableFile& out, PipelinedHash& hash,
                    bool hashing, int64_t* written) {
  for (;;) {
    if (ctx.stop_requested()) return Status::Cancelled();
    char* buf = hash.next();
    size_t got = 0;
    Status readErr = in.read(buf, kCopyBuffer, &got);
    if (got > 0) {
      size_t n = 0;
      Status s = out.write(buf, got, &n);
      *written += static_cast<int64_t>(n);
      if (s.ok() && n < got) s = Status::Error("short write");
      if (!s.ok()) return s;
      if (hashing) hash.submit(got);
    }
    if (!readErr.ok()) return readErr;
    if (got == 0) return Status();
  }
}

// Looks name up: *exists tells whether something is there; only a missing
// entry counts as free, any other failure is returned.
Status occupied(Folder& folder, const std::string& name, bool* exists) {
  FileInfo info;
  Status s = folder.stat(name, &info);
  *exists = s.ok();
  return s.isNotFound() ? Status() : s;
}

// root + suffix + ext, with root (and if need be ext) cut so that the name fits.
std::string fitted(const std::string& root, const std::string& suffix, const std::string& ext) {
  const size_t fixed = nameUnits(suffix);
  std::string_view e = ext;
  if (fixed + nameUnits(e) > kMaxNameUnits) e = cutName(e, kMaxNameUnits - fixed);
  std::string_view r = cutName(root, kMaxNameUnits - fixed - nameUnits(e));
  return std::string(r) + suffix + std::string(e);
}

}  // namespace

std::string alternate(Folder& folder, Clock* clock, const std::string& name) {
  const std::string ext(extension(name));
  const std::string root = name.substr(0, name.size() - ext.size());
  for (int i = 0; i < kAlternateTries; i++) {
    std::string candidate =
        fitted(root, "-" + compactLocalStamp(clock->now()) + "-" + uid().substr(0, 8), ext);
    FileInfo info;
    if (folder.stat(candidate, &info).isNotFound()) return candidate;
  }
  return fitted(root, "-" + uid(), ext);
}

TransferResult transfer(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                        const std::string& src, const Stamp& expect) {
  TransferResult r;
  std::string dir, name;
  r.err = placeTarget(j, src, &dir, &name);
  if (!r.err.ok()) return r;
  auto targetPath = [&] { return joinPath(j.Destination, joinPath(dir, name)); };
  r.target = targetPath();

  std::unique_ptr<Folder> out;
  r.err = env->openFolder(j.Destination, dir, true, kSharedDir, &out);
  if (!r.err.ok()) return r;

  bool exists = false;
  r.err = occupied(*out, name, &exists);
  if (!r.err.ok()) return r;
  if (exists) {
    if (j.Collision == Collision::kSkip) {
      r.status = kSkipped;
      return r;
    }
    if (j.Collision == Collision::kRename) {
      name = alternate(*out, clock, name);
      r.target = targetPath();
    }
  }

  std::unique_ptr<ReadableFile> in;
  r.err = openSource(env, j, src, expect, &in);
  if (!r.err.ok()) return r;

  const std::string tmp = ".transfer-" + uid() + ".part";
  std::unique_ptr<WritableFile> file;
  r.err = out->createFile(tmp, 0600, &file);
  if (!r.err.ok()) return r;
  // Declared after file so that it is closed before it is removed, which
  // Windows requires.
  ScopeGuard removeTmp([&] {
    file.reset();
    out->remove(tmp).ignore();
  });

  // Without verification the system copies the bytes itself. With it, a
  // source on a local disk is copied the same way while a second thread
  // reads and hashes it beside the copy; any other source passes through
  // one buffer while the previous one is hashed, so that it is read once.
  const bool big = expect.Bytes > static_cast<int64_t>(kCopyBuffer);
  std::optional<SideHash> side;
  if (j.SHA && big && in->local() && std::thread::hardware_concurrency() > 1) {
    side.emplace(ctx, *in, expect.Bytes);
  }
  const bool hashBuffers = j.SHA && !side;
  int64_t written = 0;
  Status copyErr;
  if (!hashBuffers) copyErr = copyNative(ctx, *in, *file, &written);
  // The buffer loop goes on from wherever the system's copy stopped; it
  // starts the hasher only for more than one chunk.
  PipelinedHash hash(hashBuffers && big);
  if (copyErr.ok()) copyErr = copyBuffered(ctx, *in, *file, hash, hashBuffers, &written);
  if (copyErr.ok()) copyErr = file->sync();
  Status closeErr = file->close();
  if (copyErr.ok()) copyErr = closeErr;
  Digests copied;
  if (side && !copyErr.ok()) {
    side.reset();  // stopped and joined: its hash is of no use now
  } else if (side) {
    copyErr = side->finish(&copied);
  } else if (j.SHA) {
    copied = hash.finish();
  }
  if (!copyErr.ok()) {
    r.err = copyErr;
    return r;
  }

  // The file that was copied, as it is now: it must still be the version
  // the scan saw, read whole.
  FileInfo now;
  r.err = in->info(&now);
  if (!r.err.ok()) return r;
  in.reset();
  if (now.size != expect.Bytes || now.modifiedNs != expect.Modified || written != expect.Bytes) {
    r.err = Status::Error("source changed during copy");
    return r;
  }

  if (j.SHA) {
    Digests onDisk;
    r.err = hashSegments(*out, tmp, written, &onDisk);
    if (!r.err.ok()) return r;
    if (onDisk != copied) {
      r.err = Status::Error("SHA-256 mismatch");
      return r;
    }
  }

  // Someone may have put a file at the target while the copy ran.
  if (j.Collision == Collision::kRename || j.Collision == Collision::kSkip) {
    r.err = occupied(*out, name, &exists);
    if (!r.err.ok()) return r;
    if (exists && j.Collision == Collision::kSkip) {
      r.status = kSkipped;
      return r;
    }
    if (exists) {
      name = alternate(*out, clock, name);
      r.target = targetPath();
    }
  }

  if (ctx.stop_requested()) {
    r.err = Status::Cancelled();
    return r;
  }

  if (j.Collision == Collision::kOverwrite) r.err = occupied(*out, name, &r.replaced);
  if (r.err.ok()) r.err = out->rename(tmp, name);
  if (!r.err.ok()) return r;
  removeTmp.release();
  r.status = kSuccess;
  return r;
}

}  // namespace brantel
