#pragma once
// The SHA-256 machines behind a verified copy, for the engine's own use.
//
// Verification compares the digests of the source and of the copy segment by
// segment (kSegment bytes each): the digests of a file's segments stand for
// its bytes as its whole digest does, and the segments of the flushed copy
// can be read back on two cores at once. Three machines give the same list
// of digests for the same bytes, whichever way the bytes arrive:
//   - PipelinedHash: the copy's own buffers, hashed beside the copy loop;
//   - SideHash: a second read of a local source, beside the system's copy;
//   - hashSegments: the copy on disk, read back after it is flushed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/mutex.h"
#include "platform/sha256.h"
#include "platform/thread_annotations.h"

namespace brantel {

// The bytes a copy moves at a time, and the size of every buffer the
// machines below read into.
inline constexpr size_t kCopyBuffer = 1 << 20;
// The bytes of one digest.
inline constexpr int64_t kSegment = 8 << 20;

using Digests = std::vector<Digest>;

// Every machine below that would hash or read on a thread of its own does
// the work on the caller's thread instead where the thread cannot be
// started (a thread limit: std::thread throws std::system_error). With
// fail set, every such start fails that way, so that tests can see it.
void failThreadStarts(bool fail);

// SHA-256 over a stream, one digest per kSegment bytes. finish() gives at
// least one digest, so that an empty stream has the digest of no bytes.
class SegmentHash {
 public:
  void update(const char* data, size_t n);
  Digests finish();

 private:
  std::unique_ptr<Sha256> hash_ = std::make_unique<Sha256>();
  int64_t inSegment_ = 0;
  Digests digests_;
};

// SHA-256 per segment over a stream of chunks, computed on a second thread
// while the caller reads (and writes) the next chunk: two buffers take turns,
// one being filled while the other is hashed. With parallel off (a stream of
// at most one chunk), or where the thread cannot be started, submit()
// hashes at once on the caller's thread.
//
// Thread rules: next() and submit() are called by one thread, in turns; the
// hasher thread touches only the buffer handed to it and hash_; hash_ is
// read by finish() after the thread has been joined.
class PipelinedHash {
 public:
  explicit PipelinedHash(bool parallel);
  ~PipelinedHash() { stop(); }
  PipelinedHash(const PipelinedHash&) = delete;
  PipelinedHash& operator=(const PipelinedHash&) = delete;

  // The buffer to fill next (kCopyBuffer bytes); waits until the hasher is
  // done with what it held before.
  char* next() EXCLUDES(mu_);

  // Hands the first n bytes of the buffer that next() returned to the hash.
  void submit(size_t n) EXCLUDES(mu_);

  // The digests of the segments of every chunk submitted.
  Digests finish() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Lets the hasher finish what was submitted, and joins it.
  void stop() EXCLUDES(mu_);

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
// finds, and a file that keeps growing is not chased. A stop of ctx, or the
// destructor, ends the read with Status::Cancelled().
//
// Where its thread cannot be started, started() is false and the object
// is of no use: the caller hashes the bytes itself.
//
// Thread rules: the thread alone touches hash_ and err_ until finish() or
// the destructor has joined it; in must outlive this object.
class SideHash {
 public:
  SideHash(std::stop_token ctx, ReadableFile& in, int64_t limit);
  SideHash(const SideHash&) = delete;
  SideHash& operator=(const SideHash&) = delete;

  bool started() const { return thread_.joinable(); }

  // Waits for the end, and gives the digests of what was read. Only for a
  // SideHash that started.
  Status finish(Digests* out);

 private:
  void run(std::stop_token ctx, std::stop_token own, ReadableFile& in, int64_t limit);

  SegmentHash hash_;
  Status err_;
  // Last, so that it is stopped and joined before the members above go.
  std::jthread thread_;
};

// The digests of the segments of the file name in folder, whose size is
// meant to be size: the last segment is read to the end, so that a file
// longer or shorter than that gives other digests. With more than one
// segment and a second core, two readers take turns over the segments (one
// after the other where the second thread cannot be started).
// Busy is never returned: the file is the program's own copy.
Status hashSegments(Folder& folder, const std::string& name, int64_t size, Digests* out);

}  // namespace brantel
