/*
 * Decides where a copy of a source file lands and, when that name is taken, which free name
 * replaces it. placeTarget mirrors the source's folder relative to the Job's source, occupied
 * turns a lookup into a yes or no, and alternate tries timestamped, randomly tagged names
 * shortened by fitted until one is free.
 */
#include "core/engine/target_name.h"

#include "core/data_folder.h"
#include "core/times.h"
#include "platform/path.h"

namespace brantel {
namespace {

// Number of timestamped candidates alternate tries before it falls back to a full uid.
constexpr int kAlternateTries = 20;

// root + suffix + ext, with root (and if need be ext) cut so that the name fits.
std::string fitted(const std::string& root, const std::string& suffix, const std::string& ext) {
  // The suffix is never shortened; ext is cut only when suffix and ext alone exceed the limit, and
  // root gets the units left. With a limit of 100, a suffix of 25 and an ext of 5, root is cut to
  // 70 units.
  const size_t fixed = nameUnits(suffix);
  std::string_view e = ext;
  if (fixed + nameUnits(e) > kMaxNameUnits) e = cutName(e, kMaxNameUnits - fixed);
  std::string_view r = cutName(root, kMaxNameUnits - fixed - nameUnits(e));
  return std::string(r) + suffix + std::string(e);
}

}  // namespace

Status placeTarget(const Job& j, const std::string& src, std::string* dir, std::string* name) {
  *name = std::string(baseName(src));
  if (!j.Preserve) {
    *dir = std::string();
    return Status();
  }
  std::string rel;
  if (placeOf(j.Source, src, &rel) != Placement::kBelow) {
    return Status::Error("can't make " + src + " relative to " + j.Source);
  }
  *dir = dirName(rel);
  // dirName gives "." for a file directly in the source folder; an empty dir means the destination
  // itself, as without Preserve.
  if (*dir == ".") dir->clear();
  return Status();
}

Status occupied(Folder& folder, const std::string& name, bool* exists) {
  FileInfo info;
  Status s = folder.stat(name, &info);
  *exists = s.ok();
  // A missing entry gives ok with *exists false; any other failure is returned.
  return s.isNotFound() ? Status() : s;
}

std::string alternate(Folder& folder, Clock* clock, const std::string& name) {
  const std::string ext(extension(name));
  const std::string root = name.substr(0, name.size() - ext.size());
  for (int i = 0; i < kAlternateTries; i++) {
    std::string candidate =
        fitted(root, "-" + compactLocalStamp(clock->now()) + "-" + uid().substr(0, 8), ext);
    FileInfo info;
    // Only not-found counts as free: a failure to look makes the candidate count as taken.
    if (folder.stat(candidate, &info).isNotFound()) return candidate;
  }
  // Not looked up: 32 random hex digits are relied on to be free.
  return fitted(root, "-" + uid(), ext);
}

}  // namespace brantel
