/*
 * Keeps a Stamp per path in compact form. Each path is split at its last separator into a folder,
 * interned once in folders_ under a numeric id, and a name whose bytes go into the shared bytes_
 * buffer, referred to by offset and size. entries_ holds the records by number, index_ is an
 * open-addressed table of entry numbers keyed by a hash of folder id and name, and sorted_ plus
 * added_ give path order, merged lazily by forEachSorted. Erased entries stay in entries_ with
 * folder kNone so that stored entry numbers stay valid. maybeCompact rebuilds the store once dead
 * entries or unused bytes pass their limits.
 */
#include "core/copy_records.h"

#include <algorithm>
#include <cstring>

namespace brantel {
namespace {

// Compares the byte strings a1 + a2 and b1 + b2 without joining them.
int compareJoined(std::string_view a1, std::string_view a2, std::string_view b1,
                  std::string_view b2) {
  // i is the position in both joined strings. Each round compares the longest stretch both sides
  // have left in their current part: "ab"+"c" against "a"+"bd" compares "a", then "b", then "c"
  // with "d", giving a negative result.
  size_t i = 0;
  for (;;) {
    std::string_view x = i < a1.size() ? a1.substr(i) : a2.substr(i - a1.size());
    std::string_view y = i < b1.size() ? b1.substr(i) : b2.substr(i - b1.size());
    // When one side runs out first it is a prefix of the other and sorts first.
    if (x.empty() || y.empty()) return x.empty() ? (y.empty() ? 0 : -1) : 1;
    const size_t n = std::min(x.size(), y.size());
    if (int c = std::memcmp(x.data(), y.data(), n); c != 0) return c;
    i += n;
  }
}

}  // namespace

CopyRecords::Split CopyRecords::split(std::string_view path) {
  // Any split point would do, as long as the same path always splits the
  // same way: the last separator of either platform gives folders that
  // many paths share.
  size_t cut = path.size();
  while (cut > 0 && path[cut - 1] != '/' && path[cut - 1] != '\\') cut--;
  // A name longer than kMaxName is not split; the whole path becomes the folder and the name is
  // empty.
  if (path.size() - cut > kMaxName) return {path, {}};
  return {path.substr(0, cut), path.substr(cut)};
}

uint32_t CopyRecords::hashOf(uint32_t folder, std::string_view name) {
  // Adding the folder id spreads equal names in different folders apart; the shifts and
  // multiplication then mix high bits into the low bits that the index mask uses.
  uint64_t x = std::hash<std::string_view>()(name) + folder * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 32;
  return static_cast<uint32_t>(x);
}

uint32_t CopyRecords::findFolder(std::string_view folder) const {
  // Paths come in runs from one folder (a scan, the file), so the last
  // folder found is compared before the table is asked.
  if (lastFolder_ < folders_.size() && folders_[lastFolder_] == folder) return lastFolder_;
  auto it = folderIds_.find(folder);
  if (it == folderIds_.end()) return kNone;
  lastFolder_ = it->second;
  return it->second;
}

uint32_t CopyRecords::internFolder(std::string_view folder) {
  if (uint32_t id = findFolder(folder); id != kNone) return id;
  // A folder's id is its position in folders_; neither erase nor undo removes folders, only a
  // compaction, which starts from a fresh store.
  const auto id = static_cast<uint32_t>(folders_.size());
  folders_.emplace_back(folder);
  folderIds_.emplace(std::string(folder), id);
  return id;
}

CopyRecords::Text CopyRecords::addBytes(std::string_view s) {
  Text t;
  // Texts are offsets, not pointers, so they stay valid when appends reallocate bytes_.
  t.offset = bytes_.size();
  t.size = s.size();
  bytes_.append(s);
  return t;
}

uint32_t CopyRecords::locate(std::string_view path) const {
  const Split s = split(path);
  const uint32_t folder = findFolder(s.folder);
  if (folder == kNone) return kNone;
  return locate(folder, s.name, hashOf(folder, s.name));
}

uint32_t CopyRecords::locate(uint32_t folder, std::string_view name, uint32_t h) const {
  if (index_.empty()) return kNone;
  const size_t mask = index_.size() - 1;
  // index_ has a power-of-two size and growIndex keeps it at most half full, so probing always
  // reaches an empty slot and ends.
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const uint32_t n = index_[slot];
    if (n == kNone) return kNone;
    const Entry& e = entries_[n];
    // The stored hash is compared first, so most misses avoid the byte comparison of names.
    if (e.hash == h && e.folder == folder && text(e.name) == name) return n;
  }
}

void CopyRecords::fill(const Entry& e, Stamp* out) const {
  out->Bytes = e.bytes;
  out->Modified = e.modified;
  out->Ignored = e.ignored;
  if (e.targetFolder == kNone) {
    out->Target.clear();
  } else {
    out->Target.assign(folders_[e.targetFolder]).append(text(e.targetName));
  }
  // Entries keep no file id, so every filled Stamp has an empty one.
  out->Id = FileId{};
}

void CopyRecords::appendPath(const Entry& e, std::string* out) const {
  out->append(folders_[e.folder]).append(text(e.name));
}

void CopyRecords::setTarget(Entry& e, std::string_view target) {
  uint32_t folder = kNone;
  Split s;
  if (!target.empty()) {
    s = split(target);
    folder = internFolder(s.folder);
    // An unchanged target returns here, before any bytes become garbage.
    if (e.targetFolder == folder && text(e.targetName) == s.name) return;
  } else if (e.targetFolder == kNone) {
    return;
  }
  // A target whose name equals the entry's own name reuses the entry's bytes, and those bytes must
  // not be counted as garbage twice.
  const bool shared = e.targetName.offset == e.name.offset && e.targetName.size == e.name.size;
  if (e.targetFolder != kNone && !shared) garbage_ += e.targetName.size;
  e.targetFolder = folder;
  // For path "a/x.txt" with target "b/x.txt" the target name shares "x.txt" with the entry; a
  // different name gets its own bytes.
  e.targetName = folder == kNone ? Text{} : s.name == text(e.name) ? e.name : addBytes(s.name);
}

bool CopyRecords::find(std::string_view path, Stamp* out) const {
  const uint32_t n = locate(path);
  if (n == kNone) return false;
  fill(entries_[n], out);
  return true;
}

bool CopyRecords::set(std::string_view path, const Stamp& x, Stamp* previous) {
  const Split s = split(path);
  const uint32_t known = findFolder(s.folder);
  const uint32_t folder = known == kNone ? internFolder(s.folder) : known;
  const uint32_t h = hashOf(folder, s.name);
  // A folder that was just interned cannot have entries, so the probe is skipped.
  if (const uint32_t n = known == kNone ? kNone : locate(folder, s.name, h); n != kNone) {
    Entry& e = entries_[n];
    if (previous != nullptr) fill(e, previous);
    e.bytes = x.Bytes;
    e.modified = x.Modified;
    e.ignored = x.Ignored;
    setTarget(e, x.Target);
    maybeCompact();
    return true;
  }
  Entry e{};
  e.folder = folder;
  e.name = addBytes(s.name);
  e.targetFolder = kNone;
  e.bytes = x.Bytes;
  e.modified = x.Modified;
  e.ignored = x.Ignored;
  e.hash = h;
  setTarget(e, x.Target);
  const auto n = static_cast<uint32_t>(entries_.size());
  entries_.push_back(e);
  // The index grows before the insert, keeping it at most half full.
  growIndex();
  indexInsert(n);
  // Records arrive in path order when the file is read, and go straight to
  // the sorted list then.
  const bool last =
      sorted_.empty() || (entries_[sorted_.back()].folder != kNone && lessPath(sorted_.back(), n));
  // Once added_ holds anything, new entries join it until forEachSorted merges.
  if (added_.empty() && last) {
    sorted_.push_back(n);
  } else {
    added_.push_back(n);
  }
  // False means the path was new, so previous was left untouched.
  return false;
}

bool CopyRecords::erase(std::string_view path) {
  const uint32_t n = locate(path);
  if (n == kNone) return false;
  // The entry leaves the index at once, but its slot in entries_ stays so that other entry numbers
  // do not shift.
  indexRemove(n);
  Entry& e = entries_[n];
  garbage_ += e.name.size;
  if (e.targetFolder != kNone && e.targetName.offset != e.name.offset) {
    garbage_ += e.targetName.size;
  }
  e.folder = kNone;
  dead_++;
  maybeCompact();
  return true;
}

void CopyRecords::undo(Mark m) {
  // Walks back from the end: dead entries past the mark only lower dead_, because they already
  // left the index.
  for (size_t n = entries_.size(); n-- > m.entries;) {
    if (entries_[n].folder == kNone) {
      dead_--;
    } else {
      indexRemove(static_cast<uint32_t>(n));
    }
  }
  entries_.resize(m.entries);
  bytes_.resize(m.bytes);
  const auto gone = [&](uint32_t n) { return n >= m.entries; };
  std::erase_if(sorted_, gone);
  std::erase_if(added_, gone);
}

bool CopyRecords::lessPath(uint32_t a, uint32_t b) const {
  const Entry& x = entries_[a];
  const Entry& y = entries_[b];
  // Entries of one folder compare by name alone.
  if (x.folder == y.folder) return text(x.name) < text(y.name);
  return compareJoined(folders_[x.folder], text(x.name), folders_[y.folder], text(y.name)) < 0;
}

void CopyRecords::forEachSorted(const std::function<void(std::string_view, const Stamp&)>& f) {
  const auto dead = [&](uint32_t n) { return entries_[n].folder == kNone; };
  // Sorting happens only after additions or erasures; dead entries are dropped from both lists
  // first.
  if (!added_.empty() || dead_ > 0) {
    std::erase_if(added_, dead);
    std::erase_if(sorted_, dead);
    const auto less = [&](uint32_t a, uint32_t b) { return lessPath(a, b); };
    std::sort(added_.begin(), added_.end(), less);
    // Only added_ is sorted, then merged with the already sorted list, which is cheaper than
    // sorting everything again.
    std::vector<uint32_t> merged(sorted_.size() + added_.size());
    std::merge(sorted_.begin(), sorted_.end(), added_.begin(), added_.end(), merged.begin(), less);
    sorted_ = std::move(merged);
    added_.clear();
    added_.shrink_to_fit();
  }
  std::string path;
  Stamp stamp;
  for (uint32_t n : sorted_) {
    const Entry& e = entries_[n];
    path.clear();
    appendPath(e, &path);
    fill(e, &stamp);
    f(path, stamp);
  }
}

void CopyRecords::forEachWithTarget(
    std::string_view target, const std::function<void(std::string_view, const Stamp&)>& f) const {
  const Split s = split(target);
  // An empty target is kept as no folder at all.
  const uint32_t folder = target.empty() ? kNone : findFolder(s.folder);
  // No entry can target a folder that was never interned.
  if (folder == kNone && !target.empty()) return;
  std::string path;
  Stamp stamp;
  // A linear scan over all entries; targets have no index.
  for (const Entry& e : entries_) {
    if (e.folder == kNone || e.targetFolder != folder || text(e.targetName) != s.name) continue;
    path.clear();
    appendPath(e, &path);
    fill(e, &stamp);
    f(path, stamp);
  }
}

void CopyRecords::growIndex() {
  // Counts live entries only: with 16 slots the ninth live entry doubles the table to 32, and the
  // rehash reinserts only the live entries present in the old table.
  if ((entries_.size() - dead_) * 2 <= index_.size()) return;
  std::vector<uint32_t> old = std::move(index_);
  index_.assign(std::max<size_t>(16, old.size() * 2), kNone);
  for (uint32_t n : old) {
    if (n != kNone) indexInsert(n);
  }
}

void CopyRecords::indexInsert(uint32_t entry) {
  const size_t mask = index_.size() - 1;
  size_t slot = entries_[entry].hash & mask;
  while (index_[slot] != kNone) slot = (slot + 1) & mask;
  index_[slot] = entry;
}

void CopyRecords::indexRemove(uint32_t entry) {
  const size_t mask = index_.size() - 1;
  size_t hole = entries_[entry].hash & mask;
  while (index_[hole] != entry) hole = (hole + 1) & mask;
  // Linear probing without tombstones: every later entry of the run that
  // may live in the hole moves back into it.
  for (size_t next = (hole + 1) & mask; index_[next] != kNone; next = (next + 1) & mask) {
    const size_t home = entries_[index_[next]].hash & mask;
    // The entry stays when its home lies cyclically in (hole, next]. With mask 15, hole 14 and
    // next 1, home 15 stays, while home 13 moves into 14.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    index_[hole] = index_[next];
    hole = next;
  }
  index_[hole] = kNone;
}

void CopyRecords::maybeCompact() {
  // Compaction needs both an absolute and a relative excess: more than 1024 dead entries that make
  // up more than half of all entries, or more than 1 MiB of garbage that is more than half of
  // bytes_.
  const bool manyDead = dead_ > 1024 && dead_ * 2 > entries_.size();
  const bool muchGarbage = garbage_ > (size_t{1} << 20) && garbage_ * 2 > bytes_.size();
  if (!manyDead && !muchGarbage) return;
  CopyRecords fresh;
  // The paths reach fresh in sorted order, so they all go straight to its sorted list, and folders
  // no entry uses are dropped.
  forEachSorted([&](std::string_view path, const Stamp& x) { fresh.set(path, x); });
  *this = std::move(fresh);
}

}  // namespace brantel
