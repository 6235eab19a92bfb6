#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"

namespace brantel {

// Which temporary files of copies (isTempFileName, temp_name.h) count as
// abandoned. A destination may be shared by several machines, each copying
// into it, so a temporary file is removed only when it is clearly nobody's
// copy in progress:
//   - this installation made it (its tag, tagOfTempName) and it was last
//     modified before this process started: only an earlier run of ours,
//     cut off by a crash, a sign-out or a power cut, left it;
//   - or it has not changed for kAbandonedAfter, whoever made it.
struct SweepRules {
  std::string tag;        // this installation's tag
  int64_t startedNs = 0;  // when this process started, Unix nanoseconds
  int64_t nowNs = 0;      // the time now, Unix nanoseconds
};
inline constexpr std::chrono::hours kAbandonedAfter{24};
bool abandoned(std::string_view name, int64_t modifiedNs, const SweepRules& rules);

// A temporary file that a sweep left in place: its removal failed (on
// Windows a file that some program holds open), or it is not yet abandoned.
struct Leftover {
  std::string folder;  // below the destination; empty for the destination itself
  std::string name;
  int64_t modifiedNs = 0;
};

struct SweepResult {
  int removed = 0;
  bool whole = false;  // the destination was opened and the walk not stopped
  std::vector<Leftover> kept;
};

// Removes the abandoned temporary files of copies from dest and every folder
// below it, which nothing else removes and every scan hides. Links are not
// followed. Stops early when stop is raised.
SweepResult sweepLeftovers(Env* env, const std::string& dest, const SweepRules& rules,
                           std::stop_token stop = {});

// Looks at what a sweep kept once more: removes those now abandoned, forgets
// those gone, and keeps the rest (with their times as they are now).
// Returns the number removed.
int sweepAgain(Env* env, const std::string& dest, const SweepRules& rules,
               std::vector<Leftover>* kept);

// The Unix time in nanoseconds at which this process started (close to it:
// when the program was loaded).
int64_t processStartNanos();

// The leftovers of one Job's destination, for its worker: the walk at start,
// once per destination and process (a worker started again after its Job was
// saved does not walk a large destination again, unless the last walk was
// not whole or kept files), then every kRetryPeriod a second look at what the
// walk kept, so that a file held open at start, or another machine's
// abandoned copy, goes while the worker runs.
//
// Thread rules: belongs to the worker's thread. The set of destinations
// walked is process-wide and locked.
class LeftoverSweep {
 public:
  static constexpr std::chrono::minutes kRetryPeriod{5};

  LeftoverSweep(Env* env, Clock* clock, std::string dest)
      : env_(env), clock_(clock), dest_(std::move(dest)) {}

  // The walk at start; returns the number removed.
  int start(std::stop_token stop);
  // The second look, when kRetryPeriod has passed since the last one and
  // anything is kept; returns the number removed.
  int retryIfDue();
  size_t kept() const { return kept_.size(); }

 private:
  SweepRules rules();

  Env* const env_;
  Clock* const clock_;
  const std::string dest_;
  std::vector<Leftover> kept_;
  SteadyPoint next_{};
};

}  // namespace brantel
