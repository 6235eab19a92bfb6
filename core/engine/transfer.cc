#include "core/engine/transfer.h"

#include <memory>
#include <utility>

#include "core/data_folder.h"
#include "core/times.h"
#include "core/vocabulary.h"
#include "platform/path.h"
#include "platform/scope_guard.h"
#include "platform/sha256.h"

namespace brantel {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr int kAlternateTries = 20;

// The path below the destination folder where src lands.
Status relativeTarget(const Job& j, const std::string& src, std::string* rel) {
  if (!j.Preserve) {
    *rel = std::string(baseName(src));
    return Status();
  }
  // A path outside the source would lead the copy out of the destination.
  if (placeOf(j.Source, src, rel) != Placement::kBelow) {
    return Status::Error("can't make " + src + " relative to " + j.Source);
  }
  return Status();
}

Status hashFile(Env* env, const std::string& path, char* buf, Digest* out) {
  std::unique_ptr<ReadableFile> in;
  Status s = env->newReadableFile(path, &in);
  if (!s.ok()) return s;
  Sha256 hash;
  for (;;) {
    size_t got = 0;
    s = in->read(buf, kCopyBuffer, &got);
    if (got > 0) hash.update(buf, got);
    if (!s.ok()) return s;
    if (got == 0) break;
  }
  *out = hash.finish();
  return Status();
}

// Looks target up: *exists tells whether something is there; only a missing
// entry counts as free, any other failure is returned.
Status occupied(Env* env, const std::string& target, bool* exists) {
  FileInfo info;
  Status s = env->stat(target, &info);
  *exists = s.ok();
  return s.isNotFound() ? Status() : s;
}

}  // namespace

std::string alternate(Env* env, Clock* clock, const std::string& path) {
  const std::string ext(extension(path));
  const std::string root = path.substr(0, path.size() - ext.size());
  for (int i = 0; i < kAlternateTries; i++) {
    std::string name =
        root + "-" + compactLocalStamp(clock->now()) + "-" + uid().substr(0, 8) + ext;
    FileInfo info;
    if (env->stat(name, &info).isNotFound()) return name;
  }
  return root + "-" + uid() + ext;
}

TransferResult transfer(std::stop_token ctx, Env* env, Clock* clock, const Job& j,
                        const std::string& src, const Stamp& expect) {
  TransferResult r;
  std::string rel;
  r.err = relativeTarget(j, src, &rel);
  if (!r.err.ok()) return r;
  r.target = joinPath(j.Destination, rel);

  r.err = env->createDirs(dirName(r.target), kSharedDir);
  if (!r.err.ok()) return r;

  bool exists = false;
  r.err = occupied(env, r.target, &exists);
  if (!r.err.ok()) return r;
  if (exists) {
    if (j.Collision == Collision::kSkip) {
      r.status = kSkipped;
      return r;
    }
    if (j.Collision == Collision::kRename) r.target = alternate(env, clock, r.target);
  }

  std::unique_ptr<ReadableFile> in;
  r.err = env->newReadableFile(src, &in);
  if (!r.err.ok()) return r;

  const std::string tmp = joinPath(dirName(r.target), ".transfer-" + uid() + ".part");
  std::unique_ptr<WritableFile> out;
  r.err = env->newWritableFile(tmp, WriteMode::kExclusive, 0600, &out);
  if (!r.err.ok()) return r;
  // Declared after out so that the file is closed before it is removed, which
  // Windows requires.
  ScopeGuard removeTmp([&] {
    out.reset();
    env->remove(tmp).ignore();
  });

  auto buf = std::make_unique<char[]>(kCopyBuffer);
  std::unique_ptr<Sha256> hash;
  if (j.SHA) hash = std::make_unique<Sha256>();
  int64_t written = 0;
  Status copyErr;
  for (;;) {
    if (ctx.stop_requested()) {
      copyErr = Status::Cancelled();
      break;
    }
    size_t got = 0;
    Status readErr = in->read(buf.get(), kCopyBuffer, &got);
    if (got > 0) {
      size_t n = 0;
      copyErr = out->write(buf.get(), got, &n);
      written += static_cast<int64_t>(n);
      if (copyErr.ok() && n < got) copyErr = Status::Error("short write");
      if (!copyErr.ok()) break;
      if (hash) hash->update(buf.get(), got);
    }
    if (!readErr.ok()) {
      copyErr = readErr;
      break;
    }
    if (got == 0) break;
  }
  if (copyErr.ok()) copyErr = out->sync();
  Status closeErr = out->close();
  if (copyErr.ok()) copyErr = closeErr;
  if (!copyErr.ok()) {
    r.err = copyErr;
    return r;
  }
  in.reset();

  FileInfo now;
  r.err = env->stat(src, &now);
  if (!r.err.ok()) return r;
  if (now.size != expect.Bytes || now.modifiedNs != expect.Modified || written != expect.Bytes) {
    r.err = Status::Error("source changed during copy");
    return r;
  }

  if (hash) {
    Digest onDisk;
    r.err = hashFile(env, tmp, buf.get(), &onDisk);
    if (!r.err.ok()) return r;
    if (onDisk != hash->finish()) {
      r.err = Status::Error("SHA-256 mismatch");
      return r;
    }
  }

  // Someone may have put a file at the target while the copy ran.
  if (j.Collision == Collision::kRename || j.Collision == Collision::kSkip) {
    r.err = occupied(env, r.target, &exists);
    if (!r.err.ok()) return r;
    if (exists && j.Collision == Collision::kSkip) {
      r.status = kSkipped;
      return r;
    }
    if (exists) r.target = alternate(env, clock, r.target);
  }

  if (ctx.stop_requested()) {
    r.err = Status::Cancelled();
    return r;
  }

  r.err = env->rename(tmp, r.target);
  if (!r.err.ok()) return r;
  removeTmp.release();
  r.status = kSuccess;
  return r;
}

}  // namespace brantel
