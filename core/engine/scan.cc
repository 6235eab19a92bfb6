#include "core/engine/scan.h"

#include <string_view>
#include <vector>

#include "core/job_rules.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace brantel {
namespace {

// Simple lower-case mapping of the two-byte UTF-8 letters that file names in
// the program's languages use: Latin-1, Latin Extended-A, Greek and basic
// Cyrillic. Other code points are kept.
char32_t lowerTwoByte(char32_t c) {
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    bool evenUpper = (c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((evenUpper && c % 2 == 0) || (oddUpper && c % 2 == 1)) return c + 1;
    return c;
  }
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

// Lower-cases s into *out (reused by the caller to spare an allocation per
// name). Bytes that are not well-formed UTF-8 pass unchanged, so names that
// are not valid UTF-8 are handled too.
void lowerText(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out->push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A'))
                                          : static_cast<char>(b));
      i++;
      continue;
    }
    char32_t c;
    size_t n = decodeUtf8(s, i, &c);
    if (n == 1) {
      out->push_back(static_cast<char>(b));  // not well-formed: kept as it is
    } else if (n == 2) {
      appendUtf8(*out, lowerTwoByte(c));
    } else {
      out->append(s.data() + i, n);
    }
    i += n;
  }
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Names of files still being written, by this program or by others.
bool fixedFilter(std::string_view lower) {
  return startsWith(lower, "~$") || startsWith(lower, ".transfer-") || endsWith(lower, ".part") ||
         endsWith(lower, ".partial") || endsWith(lower, ".crdownload") || endsWith(lower, ".tmp") ||
         endsWith(lower, ".download");
}

// A Job's extension list, split and lower-cased once per scan.
class ExtensionFilter {
 public:
  explicit ExtensionFilter(std::string_view list) : all_(list.empty()) {
    if (all_) return;
    for (const std::string& entry : splitExtensions(list)) {
      std::string item;
      lowerText(entry, &item);
      items_.push_back(std::move(item));
    }
  }

  bool pass(std::string_view path, std::string* scratch) const {
    if (all_) return true;
    lowerText(extension(path), scratch);
    for (const auto& item : items_) {
      if (item == *scratch) return true;
    }
    return false;
  }

 private:
  bool all_;
  std::vector<std::string> items_;
};

}  // namespace

bool matches(const Job& j, std::string_view p) {
  std::string scratch;
  return ExtensionFilter(j.Extensions).pass(p, &scratch);
}

Stamp signature(const FileInfo& info) {
  Stamp s;
  s.Bytes = info.size;
  s.Modified = info.modifiedNs;
  s.Id = info.id;
  return s;
}

Status collect(Env* env, const Job& j, FileMap* out, std::vector<Unreadable>* unreadable) {
  out->clear();
  unreadable->clear();

  const ExtensionFilter extensions(j.Extensions);
  std::string lower, scratch;
  // Only wanted regular files cost a look-up of their details.
  const auto wantInfo = [&](const std::string& name) {
    lowerText(name, &lower);
    return !fixedFilter(lower) && extensions.pass(name, &scratch);
  };

  // Keys are built by concatenation: Source is already clean, and cleaning
  // every joined path again would cost more than the listing itself.
  const char sep = pathSeparator();
  const bool rootEndsWithSep = !j.Source.empty() && j.Source.back() == sep;
  std::vector<std::string> pending{j.Source};
  std::vector<DirEntry> entries;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    Status s = env->listDir(dir, wantInfo, &entries);
    if (!s.ok()) {
      // The source folder itself decides the scan; it may be a link (a
      // mounted share), which listing it follows. Below it, a folder that
      // went away meanwhile is absent, and one that cannot be read is
      // reported on its own while the rest is copied.
      if (dir.size() == j.Source.size()) return s;
      if (!s.isNotFound()) unreadable->push_back({dir, s.message()});
      continue;
    }
    std::string prefix = dir;
    if (!(rootEndsWithSep && dir.size() == j.Source.size())) prefix.push_back(sep);
    for (auto& e : entries) {
      if (!e.error.empty()) {
        unreadable->push_back({prefix + e.name, std::move(e.error)});
      } else if (e.kind == EntryKind::kDirectory) {
        if (j.Recursive) pending.push_back(prefix + e.name);
      } else if (e.kind == EntryKind::kRegular && e.hasInfo) {
        std::string key;
        key.reserve(prefix.size() + e.name.size());
        key.append(prefix).append(e.name);
        out->insert_or_assign(std::move(key), signature(e.info));
      }
    }
  }
  return Status();
}

}  // namespace brantel
