#include "core/engine/transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "core/data_folder.h"
#include "core/engine/hashing.h"
#include "core/engine/target_name.h"
#include "core/engine/temp_name.h"
#include "core/job_folders.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "platform/scope_guard.h"

namespace brantel {
namespace {

// What the system copies between two looks at the cancellation token: long
// enough that the calls cost nothing beside the copy, short enough that a
// cancelled copy stops within a fraction of a second on a local disk.
constexpr size_t kNativeChunk = 16 << 20;

// Opens the source as the scan saw it: reached below the Job's source folder
// without following links, and the same file the scan listed. *opened gets
// its details; a file that is already another version sets *unsettled.
Status openSource(Env* env, const Job& j, const std::string& src, const Stamp& expect,
                  const RootIds& roots, std::unique_ptr<ReadableFile>* in, FileInfo* opened,
                  bool* unsettled) {
  std::string rel;
  if (placeOf(j.Source, src, &rel) != Placement::kBelow) {
    return Status::Error("can't make " + src + " relative to " + j.Source);
  }
  std::string dir = dirName(rel);
  if (dir == ".") dir.clear();
  std::unique_ptr<Folder> folder;
  FileId root;
  Status s = env->openFolder(j.Source, dir, false, 0, &folder, &root);
  if (s.ok() && roots.source.known() && !sameFolder(root, roots.source)) {
    s = Status::Error(notTheFolderSetUp(j.Source));
  }
  if (s.ok()) {
    s = folder->openRead(std::string(baseName(rel)), in, opened);
    if (s.ok() && (opened->size != expect.Bytes || opened->modifiedNs != expect.Modified ||
                   (expect.Id.known() && opened->id != expect.Id))) {
      in->reset();
      *unsettled = true;
      s = Status::Error("source changed since it was listed");
    }
  }
  return s;
}

// The full path of a copy named name in the folder dir below the Job's
// destination.
std::string targetPath(const Job& j, const std::string& dir, const std::string& name) {
  return joinPath(j.Destination, joinPath(dir, name));
}

// Opens the folder of the target below the Job's destination, making the
// folders below it that are missing.
Status openTargetFolder(Env* env, const Job& j, const std::string& dir, const RootIds& roots,
                        std::unique_ptr<Folder>* out) {
  FileId root;
  Status s = env->openFolder(j.Destination, dir, true, kSharedDir, out, &root);
  if (s.ok() && roots.destination.known() && !sameFolder(root, roots.destination)) {
    out->reset();
    s = Status::Error(notTheFolderSetUp(j.Destination));
  }
  return s;
}

// The last steps of a copy: the collision mode applied again (someone may
// have put a file at the target meanwhile), then the finished temporary file
// renamed to its final name, beforeRename (when given) called just before.
// On success r.status is set and tmp is gone; otherwise tmp stays for the
// caller to remove or keep.
void placeTemp(std::stop_token ctx, Folder& out, Clock* clock, const Job& j, const std::string& tmp,
               const std::string& dir, std::string& name, const BeforeRename& beforeRename,
               TransferResult& r) {
  bool exists = false;
  if (j.Collision == Collision::kRename || j.Collision == Collision::kSkip) {
    r.err = occupied(out, name, &exists);
    if (!r.err.ok()) return;
    if (exists && j.Collision == Collision::kSkip) {
      r.status = kSkipped;
      return;
    }
    if (exists) {
      name = alternate(out, clock, name);
      r.target = targetPath(j, dir, name);
    }
  }
  if (ctx.stop_requested()) {
    r.err = Status::Cancelled();
    return;
  }
  // Private while it was written, the copy now gets what a new file in its
  // folder gets, so that those who share the folder can read it.
  r.err = out.grantNewFileRights(tmp);
  if (r.err.ok() && j.Collision == Collision::kOverwrite) {
    r.err = occupied(out, name, &r.replaced);
  }
  if (r.err.ok() && beforeRename) r.err = beforeRename(r.target);
  if (r.err.ok()) r.err = out.rename(tmp, name);
  if (r.err.isBusy()) {
    r.err = Status::Busy(r.target + " is open in another program");
    return;
  }
  if (r.err.ok()) r.status = kSuccess;
}

// A size for people: "280 MB", "2.0 GB" (units of 1024).
std::string sizeText(int64_t bytes) {
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    u++;
  }
  char text[32];
  std::snprintf(text, sizeof text, v < 9.95 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return text;
}

// Refuses, before anything is written, a copy that the destination's file
// system has no room for: such a copy would fill the disk at every retry
// before it failed. The copy takes the source's data; a sparse source's
// holes stay holes. Where the free space is unknown the copy goes ahead.
Status checkRoom(Folder& out, const FileInfo& src) {
  int64_t needs = src.size;
  if (src.allocated >= 0) needs = std::min(needs, src.allocated);
  int64_t free = 0;
  if (!out.freeSpace(&free).ok() || needs <= free) return Status();
  return Status::Error("not enough space in " + out.path() + ": needs " + sizeText(needs) + ", " +
                       sizeText(free) + " free");
}

// Whether all of data is zeros.
bool allZeros(const char* data, size_t n) {
  return n > 0 && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0;
}

// Writes data, leaving a hole for each run of blocks (the size of a page,
// which file systems allocate) that holds only zeros.
Status writeHoles(WritableFile& out, const char* data, size_t n, size_t* written) {
  constexpr size_t kBlock = 4096;
  *written = 0;
  size_t at = 0;
  while (at < n) {
    const bool zeros = allZeros(data + at, std::min(kBlock, n - at));
    size_t end = std::min(at + kBlock, n);
    while (end < n && allZeros(data + end, std::min(kBlock, n - end)) == zeros) {
      end = std::min(end + kBlock, n);
    }
    size_t done = 0;
    Status s = zeros ? out.writeZeros(end - at, &done) : out.write(data + at, end - at, &done);
    *written += done;
    if (!s.ok() || done < end - at) return s;
    at = end;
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
// there is one) only once it is written. With sparse, runs of zeros become
// holes where the destination keeps holes.
Status copyBuffered(std::stop_token ctx, ReadableFile& in, WritableFile& out, PipelinedHash& hash,
                    bool hashing, bool sparse, int64_t* written) {
  for (;;) {
    if (ctx.stop_requested()) return Status::Cancelled();
    char* buf = hash.next();
    size_t got = 0;
    Status readErr = in.read(buf, kCopyBuffer, &got);
    if (got > 0) {
      size_t n = 0;
      Status s = sparse ? writeHoles(out, buf, got, &n) : out.write(buf, got, &n);
      *written += static_cast<int64_t>(n);
      if (s.ok() && n < got) s = Status::Error("short write");
      if (!s.ok()) return s;
      if (hashing) hash.submit(got);
    }
    if (!readErr.ok()) return readErr;
    if (got == 0) return Status();
  }
}

}  // namespace

TransferResult transfer(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                        const std::string& src, const Stamp& expect, const RootIds& roots,
                        const BeforeRename& beforeRename) {
  TransferResult r;
  std::string dir, name;
  r.err = placeTarget(j, src, &dir, &name);
  if (!r.err.ok()) return r;
  r.target = targetPath(j, dir, name);

  std::unique_ptr<Folder> out;
  r.err = openTargetFolder(env, j, dir, roots, &out);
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
      r.target = targetPath(j, dir, name);
    }
  }

  std::unique_ptr<ReadableFile> in;
  FileInfo opened;
  r.err = openSource(env, j, src, expect, roots, &in, &opened, &r.unsettled);
  if (!r.err.ok()) return r;
  r.err = checkRoom(*out, opened);
  if (!r.err.ok()) return r;

  const std::string tmp = tempFileName();
  std::unique_ptr<WritableFile> file;
  r.err = out->createFile(tmp, kPrivateFile, &file);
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
    if (!side->started()) side.reset();
  }
  const bool hashBuffers = j.SHA && !side;
  int64_t written = 0;
  Status copyErr;
  if (!hashBuffers) copyErr = copyNative(ctx, *in, *file, &written);
  // The buffer loop goes on from wherever the system's copy stopped; it
  // starts the hasher only for more than one chunk.
  PipelinedHash hash(hashBuffers && big);
  // Zeros become holes only where the source has holes, as cp does: a file
  // written whole on purpose (a disk image) stays whole.
  const bool sparse = opened.allocated >= 0 && opened.allocated < opened.size;
  if (copyErr.ok()) copyErr = copyBuffered(ctx, *in, *file, hash, hashBuffers, sparse, &written);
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

  placeTemp(ctx, *out, clock, j, tmp, dir, name, beforeRename, r);
  if (r.err.isBusy()) r.kept = joinPath(j.Destination, joinPath(dir, tmp));
  if (r.status == kSuccess || !r.kept.empty()) removeTmp.release();
  return r;
}

TransferResult placeKept(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                         const std::string& src, const Stamp& expect, const std::string& kept,
                         const RootIds& roots, const BeforeRename& beforeRename) {
  TransferResult r;
  std::string dir, name;
  r.err = placeTarget(j, src, &dir, &name);
  if (!r.err.ok()) return r;
  r.target = targetPath(j, dir, name);
  std::string keptDir;
  const std::string tmp(baseName(kept));
  if (placeOf(j.Destination, kept, &keptDir) != Placement::kBelow ||
      dirName(keptDir) != (dir.empty() ? "." : dir) || !isTempFileName(tmp)) {
    r.err = Status::Error("can't place " + kept + " at " + r.target);
    return r;
  }
  std::unique_ptr<Folder> out;
  r.err = openTargetFolder(env, j, dir, roots, &out);
  if (!r.err.ok()) return r;
  ScopeGuard removeTmp([&] { out->remove(tmp).ignore(); });

  // The kept file must still be the whole copy of the version that is in
  // the source now.
  FileInfo info;
  r.err = out->stat(tmp, &info);
  if (r.err.ok() && (!info.isRegular || info.size != expect.Bytes)) {
    r.err = Status::Error("the finished copy " + kept + " was changed");
  }
  if (!r.err.ok()) return r;
  std::unique_ptr<ReadableFile> in;
  FileInfo opened;
  r.err = openSource(env, j, src, expect, roots, &in, &opened, &r.unsettled);
  if (!r.err.ok()) return r;
  in.reset();

  placeTemp(ctx, *out, clock, j, tmp, dir, name, beforeRename, r);
  if (r.err.isBusy()) r.kept = kept;
  if (r.status == kSuccess || !r.kept.empty()) removeTmp.release();
  return r;
}

}  // namespace brantel
