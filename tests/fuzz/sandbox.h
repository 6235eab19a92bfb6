#pragma once

#include <string>

#include "platform/env.h"

namespace brantel::fuzzing {

// An Env that refuses every change outside one folder, so that fuzzed paths
// (Job folders, path checks) can never create or remove anything elsewhere.
class SandboxEnv : public EnvWrapper {
 public:
  explicit SandboxEnv(std::string root) : EnvWrapper(Env::Default()), root_(std::move(root)) {}

  Status newWritableFile(const std::string& path, WriteMode mode, int perm,
                         std::unique_ptr<WritableFile>* out) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status createDirs(const std::string& path, int perm) override;

 private:
  bool inside(const std::string& path) const;
  std::string root_;
};

// A fresh folder under the system's temporary folder, made once per process.
const std::string& scratchFolder();

}  // namespace brantel::fuzzing
