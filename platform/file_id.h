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

// Whether two folder identities (Env::folderId) are one folder: the same
// file number and, where both births are known, the same birth; then the
// device may differ, as it does for the same disk plugged in again or a
// folder seen through a network file system's loop back to this machine.
// Without births, the same device and file number.
inline bool sameFolder(const FileId& a, const FileId& b) {
  if (!a.known() || a.inode != b.inode) return false;
  if (a.birth != 0 && b.birth != 0) return a.birth == b.birth;
  return a.device == b.device;
}

}  // namespace brantel
