#pragma once

#include <cstdint>

namespace brantel {

// Which file an entry is: device and file number (POSIX), or volume serial
// number and file index (Windows); all zero where the system does not tell.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  // When the entry was made (nanoseconds), where a folder's identity is
  // asked for and the system tells it: another disk mounted at the same
  // place may well get the same device and file numbers, never the same
  // birth. Zero for files, and where unknown.
  int64_t birth = 0;

  bool known() const { return inode != 0; }
  bool operator==(const FileId&) const = default;
};

}  // namespace brantel
