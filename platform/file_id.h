#pragma once

#include <cstdint>

namespace brantel {

// Which file an entry is: device and file number (POSIX), or volume serial
// number and file index (Windows); all zero where the system does not tell.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool known() const { return inode != 0; }
  bool operator==(const FileId&) const = default;
};

}  // namespace brantel
