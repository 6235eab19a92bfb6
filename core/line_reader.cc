#include "core/line_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace brantel {

Status forEachLine(Env* env, const std::string& path, size_t maxLine,
                   const std::function<bool(std::string_view)>& fn, bool* endsWithNewline,
                   int64_t from, int64_t* endOffset) {
  if (endsWithNewline != nullptr) *endsWithNewline = true;
  if (endOffset != nullptr) *endOffset = from;
  std::unique_ptr<ReadableFile> file;
  Status s = env->newReadableFile(path, &file);
  if (!s.ok()) return s;
  if (from > 0) {
    s = file->seek(from);
    if (!s.ok()) return s;
  }
  int64_t total = from;

  // One buffer for the whole file: lines are handed out as views into it.
  // It grows only when a single line does not fit, up to maxLine and its end.
  const size_t limit = maxLine + 2;  // the line, a carriage return, a line feed
  std::string buf(std::min<size_t>(256 * 1024, limit), '\0');
  size_t start = 0;   // first byte not yet handed out
  size_t end = 0;     // end of the bytes read
  size_t lineNo = 0;  // lines handed out so far
  auto tooLong = [&] {
    return Status::Error("read " + path + ": line " + std::to_string(lineNo + 1) +
                         " is longer than " + std::to_string(maxLine) + " bytes");
  };
  auto emit = [&](size_t from, size_t to) {
    if (to > from && buf[to - 1] == '\r') to--;
    lineNo++;
    return fn(std::string_view(buf.data() + from, to - from));
  };

  for (;;) {
    size_t scan = start;
    while (scan < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scan, '\n', end - scan));
      if (nl == nullptr) break;
      size_t at = static_cast<size_t>(nl - buf.data());
      size_t len = at - start;
      if (len > 0 && buf[at - 1] == '\r') len--;
      if (len > maxLine) return tooLong();
      if (!emit(start, at)) return Status();
      start = scan = at + 1;
    }
    if (end - start > maxLine + 1) return tooLong();  // no line feed in reach

    // Keep the unfinished line and make room behind it.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, limit));

    size_t got = 0;
    s = file->read(buf.data() + end, buf.size() - end, &got);
    if (!s.ok()) return s;
    if (got == 0) break;
    end += got;
    total += static_cast<int64_t>(got);
    if (endOffset != nullptr) *endOffset = total;
  }
  if (end > start) {
    if (endsWithNewline != nullptr) *endsWithNewline = false;
    size_t len = end - start;
    if (buf[end - 1] == '\r') len--;
    if (len > maxLine) return tooLong();
    emit(start, end);
  }
  return Status();
}

}  // namespace brantel
