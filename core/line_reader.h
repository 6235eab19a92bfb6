#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace brantel {

// Reads a file line by line: a line ends at a line feed, a carriage return
// before it is dropped, a last line without a line feed counts. Lines longer
// than maxLine end the reading with an error. fn returns false to stop early.
// *endsWithNewline (when given) tells whether the file's last byte was a line
// feed (true for an empty file). Reading starts at byte from, which should be
// the start of a line; *end (when given) gets the offset after the last byte
// read. A missing file gives a NotFound Status. Holds one buffer, never the
// whole file; the views fn receives are valid during the call only.
Status forEachLine(Env* env, const std::string& path, size_t maxLine,
                   const std::function<bool(std::string_view)>& fn, bool* endsWithNewline = nullptr,
                   int64_t from = 0, int64_t* end = nullptr);

}  // namespace brantel
