#pragma once

#include <string>

#include "platform/env.h"

namespace brantel {

struct CheckResult {
  std::string sourceMessage;
  bool sourceOk = false;
  std::string targetMessage;
  bool targetOk = false;
};

// Tests whether src can be listed as a folder and whether a file can be
// created, written and renamed in dest (created when missing). Never fails
// as a whole; leaves no probe file behind.
CheckResult CheckPaths(Env* env, const std::string& src, const std::string& dest);

}  // namespace brantel
