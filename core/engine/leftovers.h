#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/env.h"

namespace brantel {

// Removes the temporary files of copies (isTempFileName, temp_name.h) from
// dest and every folder below it that were last modified before beforeNs
// (Unix time in nanoseconds): what a run that was cut off (a crash, a
// sign-out, a power cut) left there, which nothing else removes and every
// scan hides. A copy in progress keeps writing its file, so its time is after
// the start of the process that runs it. Links are not followed. Failures are
// left for the next start; stops early when stop is raised. Returns the
// number removed; *whole (when given) tells whether dest was opened and the
// walk not stopped.
int removeLeftoverParts(Env* env, const std::string& dest, int64_t beforeNs,
                        std::stop_token stop = {}, bool* whole = nullptr);

// removeLeftoverParts(env, dest, processStartNanos(), stop) once per
// destination and process: later calls for a destination that was walked
// whole, such as a worker started again after its Job was saved, return 0 at
// once. Only an earlier process leaves such files behind, so walking a large
// destination again finds nothing new; a walk that could not open dest or
// was stopped counts as not done. Thread-safe.
int removeLeftoverPartsOnce(Env* env, const std::string& dest, std::stop_token stop = {});

// The Unix time in nanoseconds at which this process started (close to it:
// when the program was loaded).
int64_t processStartNanos();

}  // namespace brantel
