/*
 * Gates each change the default Env would make: a new writable file, a rename, a remove or a
 * folder creation fails with "outside the sandbox" unless its paths lie at or below the root.
 * scratchFolder makes one temporary folder per process.
 */
#include "tests/fuzz/sandbox.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/path.h"

namespace brantel::fuzzing {

// Outside when the path cannot be made absolute, or when its form relative to the root is ".." or
// starts with "../".
bool SandboxEnv::inside(const std::string& path) const {
  std::string abs;
  if (!absolutePath(path, &abs).ok()) return false;
  std::string rel;
  return relativePath(root_, abs, &rel) && rel != ".." && rel.rfind("../", 0) != 0;
}

Status SandboxEnv::newWritableFile(const std::string& path, WriteMode mode, int perm,
                                   std::unique_ptr<WritableFile>* out) {
  if (!inside(path)) return Status::Error("outside the sandbox");
  return EnvWrapper::newWritableFile(path, mode, perm, out);
}

Status SandboxEnv::rename(const std::string& from, const std::string& to) {
  // Both ends are checked, so nothing moves into or out of the root.
  if (!inside(from) || !inside(to)) return Status::Error("outside the sandbox");
  return EnvWrapper::rename(from, to);
}

Status SandboxEnv::remove(const std::string& path) {
  if (!inside(path)) return Status::Error("outside the sandbox");
  return EnvWrapper::remove(path);
}

Status SandboxEnv::createDirs(const std::string& path, int perm) {
  if (!inside(path)) return Status::Error("outside the sandbox");
  return EnvWrapper::createDirs(path, perm);
}

const std::string& scratchFolder() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brantel-fuzz-XXXXXX").string();
    // mkdtemp fills in the Xs in place and creates the folder.
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace brantel::fuzzing
