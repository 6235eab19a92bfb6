#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records.h"

namespace brantel {

// The records of one Job's source files, keyed by full path, in a compact
// form: a Job may hold a million files, and std::map<std::string, Stamp>
// costs about 210 bytes for each, this about 70.
//
// A path is kept as its folder (everything up to its last separator,
// interned: a folder holds many files) and its name, whose bytes live in one
// arena. A target is kept the same way, and a target whose name is the
// source's name shares its bytes. Records are reached through an
// open-addressing index of entry numbers; the ascending byte order of
// paths, in which the file is written, is kept as a sorted list plus the
// records added since it was last brought up to date.
//
// Thread rules: none of its own; CopyState guards it. Even the const
// operations remember the folder found last, so none may run beside another.
class CopyRecords {
 public:
  CopyRecords() = default;
  CopyRecords(CopyRecords&&) noexcept = default;
  CopyRecords& operator=(CopyRecords&&) noexcept = default;
  CopyRecords(const CopyRecords&) = delete;
  CopyRecords& operator=(const CopyRecords&) = delete;

  size_t size() const { return entries_.size() - dead_; }

  // The record of path, if any.
  bool find(std::string_view path, Stamp* out) const;
  // Stores x (its stored members) under path; returns whether a record was
  // there, and puts it into *previous when previous is given.
  bool set(std::string_view path, const Stamp& x, Stamp* previous = nullptr);
  // Removes the record of path; returns whether there was one.
  bool erase(std::string_view path);

  // A point to go back to: undo(mark) removes every record added since,
  // provided none was changed or removed meanwhile.
  struct Mark {
    size_t entries = 0;
    size_t bytes = 0;
  };
  Mark mark() const { return {entries_.size(), bytes_.size()}; }
  void undo(Mark m);

  // Calls f(path, stamp) for every record, paths in ascending byte order.
  // Both are valid during the call only. Brings the sorted order up to date.
  void forEachSorted(const std::function<void(std::string_view, const Stamp&)>& f);
  // Calls f(path, stamp) for every record whose target is target, in no
  // particular order.
  void forEachWithTarget(std::string_view target,
                         const std::function<void(std::string_view, const Stamp&)>& f) const;

 private:
  // Bytes in the arena: a name of up to 16 MiB (a longer one stays in its
  // folder).
  struct Text {
    uint64_t offset : 40;
    uint64_t size : 24;
  };
  static constexpr size_t kMaxName = (size_t{1} << 24) - 1;
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Entry {
    Text name;
    Text targetName;
    int64_t bytes;
    int64_t modified;
    uint32_t folder;        // kNone: removed
    uint32_t targetFolder;  // kNone: the target is empty
    uint32_t hash;
    bool ignored;
  };

  // A path split at its last separator.
  struct Split {
    std::string_view folder;
    std::string_view name;
  };
  static Split split(std::string_view path);
  static uint32_t hashOf(uint32_t folder, std::string_view name);

  std::string_view text(Text t) const { return {bytes_.data() + t.offset, t.size}; }
  uint32_t findFolder(std::string_view folder) const;
  uint32_t internFolder(std::string_view folder);
  Text addBytes(std::string_view s);
  // The entry number of path, or kNone.
  uint32_t locate(std::string_view path) const;
  uint32_t locate(uint32_t folder, std::string_view name, uint32_t hash) const;
  void fill(const Entry& e, Stamp* out) const;
  void setTarget(Entry& e, std::string_view target);
  void appendPath(const Entry& e, std::string* out) const;
  bool lessPath(uint32_t a, uint32_t b) const;

  void growIndex();
  void indexInsert(uint32_t entry);
  void indexRemove(uint32_t entry);
  // Rebuilds everything from the live records, when removed records or
  // replaced targets waste much of the space.
  void maybeCompact();

  std::vector<Entry> entries_;
  std::string bytes_;   // the arena of names
  size_t garbage_ = 0;  // arena bytes no record uses any more
  size_t dead_ = 0;     // removed entries still in entries_

  std::vector<std::string> folders_;
  mutable uint32_t lastFolder_ = kNone;  // the folder found last
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> folderIds_;

  std::vector<uint32_t> index_;   // entry numbers; kNone for an empty slot
  std::vector<uint32_t> sorted_;  // entry numbers in path order
  std::vector<uint32_t> added_;   // entries not yet in sorted_
};

}  // namespace brantel
