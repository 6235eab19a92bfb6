#pragma once

#include <string_view>

#include "core/records.h"
#include "platform/status.h"

namespace brantel {

// Reads one line of the activity file into *out: the compact Event that
// encodeEvent writes, and also the older form with "filename", "size" and
// "durationMs". Every member of *out is reset first, so that one Event can be
// reused from line to line. Empty or malformed lines give an error; broken
// UTF-8 in a text is read as U+FFFD, as the writer writes it.
//
// Thread rules: each thread keeps a parser of its own, so calls on different
// threads run side by side.
Status parseEvent(std::string_view line, Event* out);

}  // namespace brantel
