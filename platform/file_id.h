#pragma once

#include <cstdint>

namespace brantel {

// Which file an entry is: device and file number where the system tells them
// cheaply (POSIX); all zero where it does not.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool known() const { return inode != 0; }
  bool operator==(const FileId&) const = default;
};

}  // namespace brantel
