#include "core/engine/check.h"

#include <memory>

#include "core/data_folder.h"
#include "core/engine/temp_name.h"
#include "core/job_rules.h"
#include "platform/path.h"
#include "platform/scope_guard.h"

namespace brantel {
namespace {

Status probeDestination(Env* env, const std::string& dest) {
  Status s = env->createDirs(dest, kSharedDir);
  if (!s.ok()) return s;

  // A temporary file's name keeps the probe, before and after its rename,
  // out of any scan that sees it.
  const std::string tmp = joinPath(dest, tempFileName());
  const std::string done = tmp + ".ok";
  std::unique_ptr<WritableFile> file;
  // Closed before removal, which Windows requires; the ".ok" name first.
  ScopeGuard cleanup([&] {
    file.reset();
    env->remove(done).ignore();
    env->remove(tmp).ignore();
  });

  s = env->newWritableFile(tmp, WriteMode::kExclusive, kPrivateFile, &file);
  if (!s.ok()) return s;
  static const char kProbe[] = "check";
  size_t written = 0;
  s = file->write(kProbe, sizeof kProbe - 1, &written);
  Status closed = file->close();
  if (!s.ok()) return s;
  if (!closed.ok()) return closed;
  return env->rename(tmp, done);
}

}  // namespace

CheckResult CheckPaths(Env* env, const std::string& src, const std::string& dest) {
  Job j;
  j.Name = "check";
  j.Source = src;
  j.Destination = dest;
  j.Collision = Collision::kRename;
  CheckResult r;
  Status v = validateJob(j);
  if (v.ok()) v = checkFolders(placeFolders(env, j), {});
  if (!v.ok()) {
    r.sourceMessage = v.message();
    r.targetMessage = v.message();
    return r;
  }

  Status s = env->probeDir(j.Source);
  r.sourceOk = s.ok();
  r.sourceMessage = s.message();

  Status d = probeDestination(env, j.Destination);
  r.targetOk = d.ok();
  r.targetMessage = d.message();
  return r;
}

}  // namespace brantel
