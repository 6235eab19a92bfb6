/*
 * Computes per-segment SHA-256 digests in three ways that must agree. SegmentHash cuts a stream
 * into kSegment pieces and serves PipelinedHash, whose hasher thread takes two alternating buffers
 * counted by submitted_ and hashed_ under mu_, and SideHash, whose jthread rereads the open file.
 * hashSegments gives up to two readers their own handles and interleaved segments. Threads start
 * through tryStart, so when a start is refused the work runs on the caller's thread.
 */
#include "core/engine/hashing.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace brantel {
namespace {

std::atomic<bool> threadStartsFail{false};

// Starts fn on *thread; false where the system refuses a new thread.
template <typename Thread, typename Fn>
bool tryStart(Thread* thread, Fn&& fn) {
  try {
    if (threadStartsFail.load(std::memory_order_relaxed)) {
      // This throws the same exception that a refused std::thread start throws, so one catch
      // handles both; on failure *thread stays unstarted, and callers see that through joinable().
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused");
    }
    *thread = Thread(std::forward<Fn>(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// How many segments a file of size bytes has: at least one, so that an
// empty file has the digest of no bytes.
size_t segmentsOf(int64_t size) {
  // The division rounds up: 0 bytes give 1 segment, kSegment bytes give 1, and kSegment + 1 bytes
  // give 2.
  return static_cast<size_t>(std::max<int64_t>(1, (size + kSegment - 1) / kSegment));
}

}  // namespace

void failThreadStarts(bool fail) { threadStartsFail.store(fail, std::memory_order_relaxed); }

void SegmentHash::update(const char* data, size_t n) {
  while (n > 0) {
    // A step never crosses a segment's end: with 100 bytes of room left and n = 300, 100 bytes
    // close the segment and the other 200 start the next.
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

Digests SegmentHash::finish() {
  // A partly filled segment gets its digest here, but a stream ending exactly on a boundary gets
  // none extra, so 16 MiB give two digests, as segmentsOf(16 MiB) does.
  if (inSegment_ > 0 || digests_.empty()) digests_.push_back(hash_->finish());
  return std::move(digests_);
}

PipelinedHash::PipelinedHash(bool parallel) {
  bufs_[0] = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  // Without parallel, thread_ stays unstarted, the same state that a refused start leaves, so
  // next() and submit() use bufs_[0] on the caller's thread.
  if (!parallel) return;
  bufs_[1] = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  tryStart(&thread_, [this] { run(); });
}

char* PipelinedHash::next() {
  if (!thread_.joinable()) return bufs_[0].get();
  MutexLock lock(&mu_);
  while (submitted_ - hashed_ >= 2) changed_.wait(&mu_);
  return bufs_[submitted_ % 2].get();
}

void PipelinedHash::submit(size_t n) {
  if (!thread_.joinable()) {
    hash_.update(bufs_[0].get(), n);
    return;
  }
  MutexLock lock(&mu_);
  sizes_[submitted_ % 2] = n;
  submitted_++;
  changed_.notifyAll();
}

Digests PipelinedHash::finish() {
  stop();
  return hash_.finish();
}

void PipelinedHash::run() {
  mu_.lock();
  // The loop ends only once closed_ is set and every chunk is hashed, so stop() still lets the
  // pending chunks finish.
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

void PipelinedHash::stop() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    changed_.notifyAll();
  }
  thread_.join();
}

SideHash::SideHash(std::stop_token ctx, ReadableFile& in, int64_t limit) {
  // The lambda's first parameter receives the jthread's own stop token; the jthread's destructor
  // requests that stop and joins, which ends run() with Cancelled.
  tryStart(&thread_, [this, ctx, &in, limit](std::stop_token own) { run(ctx, own, in, limit); });
}

Status SideHash::finish(Digests* out) {
  thread_.join();
  if (err_.ok()) *out = hash_.finish();
  return err_;
}

void SideHash::run(std::stop_token ctx, std::stop_token own, ReadableFile& in, int64_t limit) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t offset = 0;
  // With limit = 10 MiB, a read landing exactly on 10 MiB still allows one more: an empty read
  // ends at the file's end with err_ ok, while bytes from a grown file carry offset past limit.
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
    // Reader r takes segments r, r + readers and so on: with three segments, reader 0 hashes 0 and
    // 2 and reader 1 hashes 1.
    for (size_t i = first; s.ok() && i < count; i += readers) {
      if (i > 0) s = in->seek(static_cast<int64_t>(i) * kSegment);
      // Other segments stop at kSegment bytes, but the last reads until a read returns nothing, so
      // extra bytes or an early end both change its digest.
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
  const bool beside = readers > 1 && tryStart(&second, [&read] { read(1); });
  read(0);
  if (beside) {
    second.join();
  } else if (readers > 1) {
    read(1);
  }
  for (const Status& s : errs) {
    if (!s.ok()) return s;
  }
  return Status();
}

}  // namespace brantel
