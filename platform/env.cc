#include "platform/env.h"

namespace brantel {

Status Env::readFile(const std::string& path, std::string* out) {
  out->clear();
  std::unique_ptr<ReadableFile> file;
  Status s = newReadableFile(path, &file);
  if (!s.ok()) return s;
  char buf[64 * 1024];
  for (;;) {
    size_t got = 0;
    s = file->read(buf, sizeof buf, &got);
    if (!s.ok()) return s;
    if (got == 0) return Status();
    out->append(buf, got);
  }
}

Status Env::writeFileSynced(const std::string& path, WriteMode mode, int perm,
                            std::string_view data, bool removeOnFailure, bool* opened) {
  if (opened != nullptr) *opened = false;
  std::unique_ptr<WritableFile> file;
  Status s = newWritableFile(path, mode, perm, &file);
  if (!s.ok()) return s;
  if (opened != nullptr) *opened = true;
  size_t written = 0;
  s = file->write(data.data(), data.size(), &written);
  if (s.ok()) s = file->sync();
  Status c = file->close();
  if (s.ok()) s = c;
  if (!s.ok() && removeOnFailure) remove(path).ignore();
  return s;
}

}  // namespace brantel
