/*
 * Makes and recognises temporary file names from a fixed prefix, an installation tag, random hex
 * digits and a fixed suffix. The tag is a hash of host name and data folder, cached in a
 * mutex-guarded global that is computed on first use unless setInstallationTag filled it first.
 * isTempFileName checks the exact shape those names have, and tagOfTempName slices the tag back
 * out of one.
 */
#include "core/engine/temp_name.h"

#include "core/data_folder.h"
#include "platform/mutex.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace brantel {
namespace {

constexpr std::string_view kPrefix = ".transfer-";
constexpr std::string_view kSuffix = ".part";
constexpr size_t kHexDigits = 32;
constexpr size_t kTagDigits = 8;

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Mutex tagMu;
std::string tag GUARDED_BY(tagMu);

}  // namespace

std::string installationTag(std::string_view host, std::string_view dataDir) {
  Sha256 h;
  h.update(host.data(), host.size());
  const char separator = 0;  // no host and folder run together alike
  h.update(&separator, 1);
  h.update(dataDir.data(), dataDir.size());
  const Digest d = h.finish();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 4 digest bytes are used, high nibble first: a byte 0x3c gives "3c", so the tag
  // has kTagDigits characters.
  for (size_t i = 0; i < kTagDigits / 2; i++) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xF];
  }
  return out;
}

void setInstallationTag(std::string_view t) {
  MutexLock lock(&tagMu);
  tag = t;
}

std::string currentInstallationTag() {
  MutexLock lock(&tagMu);
  // Computed under the lock on first use, so concurrent first callers compute it once; a tag set
  // earlier, unless empty, is kept.
  if (tag.empty()) tag = installationTag(hostName(), profile());
  return tag;
}

std::string tempFileName() {
  std::string name(kPrefix);
  name += currentInstallationTag();
  // 32 minus 8 leaves 24 characters, so tag and random part together fill the 32 digits
  // isTempFileName checks.
  name += uid().substr(0, kHexDigits - kTagDigits);
  name += kSuffix;
  return name;
}

bool isTempFileName(std::string_view name) {
  // Length must be exactly 10 + 32 + 5 = 47; a probe ending ".part.ok" is longer and fails here.
  if (name.size() != kPrefix.size() + kHexDigits + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  return isLowerHex(name.substr(kPrefix.size(), kHexDigits));
}

std::string_view tagOfTempName(std::string_view name) {
  // Checks nothing itself; call only on names for which isTempFileName holds.
  return name.substr(kPrefix.size(), kTagDigits);
}

// Only the prefix is tested, so any length and any ending are hidden; folding the case is the
// caller's.
bool hiddenFromScan(std::string_view lower) { return lower.starts_with(kPrefix); }

}  // namespace brantel
