#include "core/engine/scan.h"

#include <string_view>
#include <vector>

#include "core/engine/temp_name.h"
#include "core/job_rules.h"
#include "platform/case_fold.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace brantel {
namespace {

// Names compared without regard to letter case, as Windows compares them.
void lowerText(std::string_view s, std::string* out) { foldCase(s, out); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Names of files still being written, by this program or by others.
bool fixedFilter(std::string_view lower) {
  return startsWith(lower, "~$") || hiddenFromScan(lower) || endsWith(lower, ".part") ||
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
  return collectEach(
      env, j,
      [&](const std::string& path, const FileInfo& info) {
        out->insert_or_assign(path, signature(info));
      },
      unreadable);
}

Status collectEach(Env* env, const Job& j,
                   const std::function<void(const std::string&, const FileInfo&)>& visit,
                   std::vector<Unreadable>* unreadable, std::stop_token stop) {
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
  std::string key;
  while (!pending.empty()) {
    if (stop.stop_requested()) return Status::Cancelled();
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
        key.assign(prefix).append(e.name);
        visit(key, e.info);
      }
    }
  }
  return Status();
}

}  // namespace brantel
