#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/activity_log.h"
#include "core/records.h"
#include "core/times.h"
#include "platform/clock.h"
#include "platform/mutex.h"

namespace brantel {

// What the activity log means now: the most recent Events, the open Issues
// and the day counters, kept up to date from every Event that is recorded and
// rebuilt from the whole log at start-up.
//
// An Issue is keyed by its Job ID and source path (keyOf); it opens with the
// first failure of its key and closes with the next success, skip, recovery
// or dismissal of the same key.
//
// Thread rules: every member takes mu_ itself, for in-memory work only; no
// disk access happens under it, so readers never wait for a write.
class Activity {
 public:
  static constexpr size_t kRecentLimit = 500;

  explicit Activity(Clock* clock) : clock_(clock) {}
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // Successes and failures counted in one span of time.
  struct Tally {
    int32_t successes = 0;
    int32_t failures = 0;
    bool operator==(const Tally&) const = default;
  };
  // Everything the Events read so far add up to. Counters are kept per
  // quarter hour of Unix time rather than per day, because the day of a
  // quarter hour depends on the time zone of the reader: a zone that changed
  // between two starts gives the days the whole log would give.
  struct Snapshot {
    std::vector<Event> recent;          // oldest first, at most kRecentLimit
    std::vector<Issue> issues;          // in no particular order
    std::map<int64_t, Tally> quarters;  // by Unix seconds / 900
    Tally undated;                      // Events whose time does not parse
    bool operator==(const Snapshot&) const = default;
  };

  // Rebuilds the recent Events, Issues and counters: from start (what the
  // log's first from bytes add up to) when given, else from nothing, and the
  // lines of the log from byte from on. Without notifications and without
  // touching the notification times. *lines counts the lines read.
  // Start-up only.
  Status replay(ActivityLog& log, int64_t from, Snapshot* start, size_t* skipped, size_t* lines)
      EXCLUDES(mu_);
  Status replay(ActivityLog& log, size_t* skipped) {
    size_t lines = 0;
    return replay(log, 0, nullptr, skipped, &lines);
  }

  // A copy of everything the Events so far add up to; the recent Events
  // oldest first and the quarters sorted, so that equal histories give equal
  // snapshots whatever the order of the Issues.
  Snapshot snapshot() const EXCLUDES(mu_);

  // Takes in a newly recorded Event: keeps it among the recent ones, updates
  // Issues and counters, and returns the Signal for the tray (an empty one
  // when there is nothing particular to say).
  Signal record(const Event& x, const AlertSettings& alerts) EXCLUDES(mu_);

  // Newest first.
  std::vector<Event> Events() const EXCLUDES(mu_);
  // Latest failure first; the order of equal times is not defined.
  std::vector<Issue> Issues() const EXCLUDES(mu_);
  bool HasIssue(const std::string& id, const std::string& path) const EXCLUDES(mu_);
  // The open Issues of Job id, in no particular order.
  std::vector<Issue> IssuesOf(const std::string& id) const EXCLUDES(mu_);
  std::optional<Issue> findIssue(const std::string& id, const std::string& path) const
      EXCLUDES(mu_);

  struct Counts {
    int32_t successToday = 0;
    int32_t failedToday = 0;
    int32_t openIssues = 0;
  };
  // Today's counters (by the local date of the clock) and the open Issues.
  Counts counts() const EXCLUDES(mu_);

  // The Issue key of an Event: Job ID, a NUL character and the source path;
  // empty when either is empty, and such Events touch no Issue.
  static std::string keyOf(const std::string& id, const std::string& source);

 private:
  Signal account(const Event& x, bool historical, const AlertSettings& alerts) REQUIRES(mu_);
  Tally& tallyOf(int64_t quarter) REQUIRES(mu_);
  int countIssues(const std::string& id) const REQUIRES(mu_);

  Clock* const clock_;

  mutable Mutex mu_;
  std::deque<Event> recent_ GUARDED_BY(mu_);  // oldest first, at most kRecentLimit
  std::unordered_map<std::string, Issue> issues_ GUARDED_BY(mu_);
  std::map<std::string, int32_t> successes_ GUARDED_BY(mu_);  // by local day
  std::map<std::string, int32_t> failures_ GUARDED_BY(mu_);
  // The same counts by quarter hour; the one last used is looked up first,
  // since Events arrive in time order.
  std::unordered_map<int64_t, Tally> quarters_ GUARDED_BY(mu_);
  Tally undated_ GUARDED_BY(mu_);
  int64_t lastQuarter_ GUARDED_BY(mu_) = 0;
  Tally* lastTally_ GUARDED_BY(mu_) = nullptr;
  // When the last error notification of each Job was asked for.
  std::map<std::string, SteadyPoint> lastPopup_ GUARDED_BY(mu_);
  mutable DayCache days_ GUARDED_BY(mu_);
};

}  // namespace brantel
