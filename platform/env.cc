/*
 * Helpers that WritableFile and Env build on their virtual file calls: zero-filling by repeated
 * writes, reading a whole file, and writing a file with a flush to storage.
 */
#include "platform/env.h"

#include <algorithm>

namespace brantel {

Status WritableFile::writeZeros(size_t size, size_t* written) {
  // One 64 KiB block of zeros is written over and over. For example, a size of 150000 takes writes
  // of 65536, 65536 and 18928 bytes.
  static const char zeros[64 * 1024] = {};
  *written = 0;
  while (*written < size) {
    size_t n = 0;
    Status s = write(zeros, std::min(sizeof zeros, size - *written), &n);
    *written += n;
    if (!s.ok()) return s;
  }
  return Status();
}

Status Env::readFile(const std::string& path, std::string* out, size_t spare) {
  out->clear();
  std::unique_ptr<ReadableFile> file;
  Status s = newReadableFile(path, &file);
  if (!s.ok()) return s;
  // The length the file has now is read straight into the string; whatever
  // it holds beyond that is appended below.
  FileInfo info;
  if (file->info(&info).ok() && info.size > 0) {
    const size_t expect = static_cast<size_t>(info.size);
    out->reserve(expect + spare);
    out->resize(expect);
    size_t len = 0;
    while (len < expect) {
      size_t got = 0;
      s = file->read(out->data() + len, expect - len, &got);
      // A read error or an early end stops the sized read, and the string is then cut to what
      // actually arrived.
      if (!s.ok() || got == 0) break;
      len += got;
    }
    out->resize(len);
    if (!s.ok()) return s;
  } else {
    out->reserve(spare);
  }
  // Reads on to the end in 64 KiB pieces. This picks up bytes added after info() and files whose
  // size was reported as zero.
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
  // A failure to remove the file is ignored, so the error from the write is the one returned.
  if (!s.ok() && removeOnFailure) remove(path).ignore();
  return s;
}

}  // namespace brantel
