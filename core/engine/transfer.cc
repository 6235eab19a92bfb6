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

Status hashFile(Folder& folder, const std::string& name, char* buf, Digest* out) {
  std::unique_ptr<ReadableFile> in;
  FileInfo info;
  Status s = folder.openRead(name, &in, &info);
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
      copyErr = file->write(buf.get(), got, &n);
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
  if (copyErr.ok()) copyErr = file->sync();
  Status closeErr = file->close();
  if (copyErr.ok()) copyErr = closeErr;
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

  if (hash) {
    Digest onDisk;
    r.err = hashFile(*out, tmp, buf.get(), &onDisk);
    if (!r.err.ok()) return r;
    if (onDisk != hash->finish()) {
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
