#include "core/data_folder.h"

#include "platform/path.h"
#include "platform/system.h"

namespace brantel {

std::string profile() {
  std::string base = getEnv("LOCALAPPDATA");
  if (base.empty()) base = userConfigDir();
  if (base.empty()) base = ".";
  return joinPath(base, "Brantel");
}

Status saveJSON(Env* env, const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  Status s = env->writeFileSynced(part, WriteMode::kTruncate, kPrivateFile, text);
  if (!s.ok()) return s;
  return env->rename(part, path);
}

std::string uid() {
  unsigned char bytes[16];
  secureRandom(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; i++) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace brantel
