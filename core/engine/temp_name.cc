#include "core/engine/temp_name.h"

#include "core/data_folder.h"

namespace brantel {
namespace {

constexpr std::string_view kPrefix = ".transfer-";
constexpr std::string_view kSuffix = ".part";
constexpr size_t kHexDigits = 32;

}  // namespace

std::string tempFileName() {
  std::string name(kPrefix);
  name += uid();
  name += kSuffix;
  return name;
}

bool isTempFileName(std::string_view name) {
  if (name.size() != kPrefix.size() + kHexDigits + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(kPrefix.size(), kHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool hiddenFromScan(std::string_view lower) { return lower.starts_with(kPrefix); }

}  // namespace brantel
