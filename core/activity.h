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

  // Rebuilds the recent Events, Issues and counters from the whole log:
  // without notifications and without touching the notification times.
  // Start-up only.
  Status replay(ActivityLog& log, size_t* skipped) EXCLUDES(mu_);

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
  int countIssues(const std::string& id) const REQUIRES(mu_);

  Clock* const clock_;

  mutable Mutex mu_;
  std::deque<Event> recent_ GUARDED_BY(mu_);  // oldest first, at most kRecentLimit
  std::unordered_map<std::string, Issue> issues_ GUARDED_BY(mu_);
  std::map<std::string, int32_t> successes_ GUARDED_BY(mu_);  // by local day
  std::map<std::string, int32_t> failures_ GUARDED_BY(mu_);
  // When the last error notification of each Job was asked for.
  std::map<std::string, SteadyPoint> lastPopup_ GUARDED_BY(mu_);
  mutable DayCache days_ GUARDED_BY(mu_);
};

}  // namespace brantel
