/*
 * Keeps the recent Events, the open Issues keyed by Job and source, and per-day and
 * per-quarter-hour counts of successes and failures, all behind one mutex. replay fills this state
 * from an optional Snapshot and then from the log, passing each line through account in historical
 * mode, which never asks for a notification. record adds one live Event and returns the Signal
 * that account chose for it. The readers copy out under the lock. An Issue opens on a failure of a
 * Job and source and closes on a later success, skip, recovery or dismissal of the same pair.
 */
#include "core/activity.h"

#include <algorithm>
#include <tuple>

#include "core/vocabulary.h"

namespace brantel {

// The NUL between the parts keeps pairs such as ("ab", "c") and ("a", "bc") apart. An empty id or
// source gives an empty key, which callers read as no key at all.
std::string Activity::keyOf(const std::string& id, const std::string& source) {
  if (id.empty() || source.empty()) return std::string();
  std::string key;
  key.reserve(id.size() + 1 + source.size());
  key.append(id);
  key.push_back('\0');
  key.append(source);
  return key;
}

Status Activity::replay(ActivityLog& log, int64_t from, Snapshot* start, size_t* skipped,
                        size_t* lines) {
  MutexLock lock(&mu_);
  // Only the last kRecentLimit Events are kept. Lines are parsed straight
  // into a ring with one spare slot, whose strings keep their capacity, so a
  // long log costs no allocation or copy per line; the slot written next only
  // ever holds an Event that is no longer among the last kRecentLimit.
  const size_t slots = kRecentLimit + 1;
  std::vector<Event> ring(slots);
  size_t count = 0;
  if (start != nullptr) {
    for (Event& x : start->recent) {
      if (count == kRecentLimit) break;
      ring[count++] = std::move(x);
    }
    issues_.reserve(start->issues.size());
    for (Issue& issue : start->issues) {
      std::string key = keyOf(issue.JobID, issue.Source);
      if (!key.empty()) issues_[key] = std::move(issue);
    }
    for (const auto& [quarter, tally] : start->quarters) {
      // quarter * 900 turns the quarter index back into seconds, so that days_ can name the day
      // that quarter falls in.
      const std::string& day = days_.day(quarter * 900);
      if (tally.successes != 0) successes_[day] += tally.successes;
      if (tally.failures != 0) failures_[day] += tally.failures;
      quarters_[quarter] = tally;
    }
    static const std::string kNoDay;
    // Counts from Events whose time could not be read go under the empty day, the same key that
    // account uses for them.
    if (start->undated.successes != 0) successes_[kNoDay] += start->undated.successes;
    if (start->undated.failures != 0) failures_[kNoDay] += start->undated.failures;
    undated_ = start->undated;
    *start = Snapshot();
  }
  const size_t before = count;
  const AlertSettings none;  // historical Events ask for no notification
  // log.replay asks the first callback for a slot to parse into and hands the filled slot to the
  // second one. count therefore grows only for lines that reached account.
  Status s = log.replay(
      from, [&]() -> Event& { return ring[count % slots]; },
      [&](Event& x) REQUIRES(mu_) {
        account(x, true, none);
        count++;
      },
      skipped);
  if (!s.ok()) return s;
  *lines = count - before;
  size_t kept = std::min(count, kRecentLimit);
  // With kRecentLimit 3 there are four slots. If count is 5, i runs over 2, 3 and 4, which takes
  // slots 2, 3 and 0, oldest first.
  for (size_t i = count - kept; i < count; i++) recent_.push_back(std::move(ring[i % slots]));
  return Status();
}

Activity::Snapshot Activity::snapshot() const {
  Snapshot out;
  {
    MutexLock lock(&mu_);
    out.recent.assign(recent_.begin(), recent_.end());
    out.issues.reserve(issues_.size());
    for (const auto& [key, issue] : issues_) out.issues.push_back(issue);
    out.quarters.insert(quarters_.begin(), quarters_.end());
    out.undated = undated_;
  }
  // Sorted by key, so that equal sets of Issues give equal snapshots.
  std::sort(out.issues.begin(), out.issues.end(), [](const Issue& a, const Issue& b) {
    return std::tie(a.JobID, a.Source) < std::tie(b.JobID, b.Source);
  });
  return out;
}

// A run of Events in the same quarter pays for only one hash lookup.
Activity::Tally& Activity::tallyOf(int64_t quarter) {
  if (lastTally_ == nullptr || lastQuarter_ != quarter) {
    // Elements of an unordered_map keep their place when it grows.
    lastTally_ = &quarters_[quarter];
    lastQuarter_ = quarter;
  }
  return *lastTally_;
}

// recent_ is capped by dropping its oldest entry. The Event is accounted as live, so it may
// produce a Signal.
Signal Activity::record(const Event& x, const AlertSettings& alerts) {
  MutexLock lock(&mu_);
  recent_.push_back(x);
  if (recent_.size() > kRecentLimit) recent_.pop_front();
  return account(x, false, alerts);
}

Signal Activity::account(const Event& x, bool historical, const AlertSettings& alerts) {
  // Only successes and failures are counted. An Event whose Time cannot be parsed goes to the
  // empty day and to undated_ instead of a quarter.
  const bool success = x.Status == kSuccess;
  if (success || x.Status == kFailure) {
    int64_t seconds = 0;
    static const std::string kNoDay;
    const bool dated = parseRfc3339(x.Time, &seconds);
    const std::string& day = dated ? days_.day(seconds) : kNoDay;
    // Floor division: times before 1970 belong to the quarter before.
    Tally& tally = dated ? tallyOf(seconds / 900 - (seconds % 900 < 0 ? 1 : 0)) : undated_;
    if (success) {
      successes_[day]++;
      tally.successes++;
    } else {
      failures_[day]++;
      tally.failures++;
    }
  }

  // Events without a Job or source are still counted above, but they never open or close an Issue.
  if (x.JobID.empty() || x.Source.empty()) return Signal{};
  // The replay looks a key up for nearly every line; a reused buffer spares
  // an allocation each time.
  thread_local std::string key;
  key.assign(x.JobID);
  key.push_back('\0');
  key.append(x.Source);

  if (x.Status == kFailure) {
    // A repeated failure of an open Issue refreshes Last, Message and Code but keeps Since, Job
    // and File from the failure that opened it.
    auto [it, opened] = issues_.try_emplace(key);
    Issue& issue = it->second;
    if (opened) {
      issue.JobID = x.JobID;
      issue.Job = x.Job;
      issue.File = x.File;
      issue.Source = x.Source;
      issue.Since = x.Time;
    }
    issue.Last = x.Time;
    issue.Message = x.Message;
    issue.Code = x.Code;
    if (!opened || historical) return Signal{};

    // The count is the number of open Issues across all Jobs, including this new one. Notify stays
    // false unless the Errors switch and the cooldown allow it.
    Signal sig{SignalKind::kError, x.Job, static_cast<int32_t>(issues_.size()), false};
    if (alerts.Errors) {
      SteadyPoint now = clock_->steadyNow();
      auto last = lastPopup_.find(x.JobID);
      // Popups are limited per Job. A new Issue notifies only if the Job has had no popup yet or
      // its last one is at least CooldownMinutes old. With 0 minutes, every new Issue notifies.
      if (last == lastPopup_.end() ||
          now - last->second >= std::chrono::minutes(alerts.CooldownMinutes)) {
        sig.Notify = true;
        lastPopup_[x.JobID] = now;
      }
    }
    return sig;
  }

  if (x.Status == kSuccess || x.Status == kSkipped || x.Status == kRecovered ||
      x.Status == kDismissed) {
    // A closing status for a pair that has no open Issue changes nothing.
    if (issues_.erase(key) == 0) return Signal{};
    if (historical || x.Status == kDismissed) return Signal{};
    // A recovery is signalled only when this closes the Job's last open Issue. Its Notify follows
    // the Recovery switch, with no cooldown.
    if (countIssues(x.JobID) != 0) return Signal{};
    return Signal{SignalKind::kRecovery, x.Job, static_cast<int32_t>(issues_.size()),
                  alerts.Recovery};
  }
  return Signal{};
}

// Scans every open Issue. account calls it with mu_ already held.
int Activity::countIssues(const std::string& id) const {
  int n = 0;
  for (const auto& [key, issue] : issues_) {
    if (issue.JobID == id) n++;
  }
  return n;
}

// Newest first, the reverse of the order in which recent_ keeps the Events.
std::vector<Event> Activity::Events() const {
  MutexLock lock(&mu_);
  return std::vector<Event>(recent_.rbegin(), recent_.rend());
}

std::vector<Issue> Activity::Issues() const {
  std::vector<Issue> out;
  {
    MutexLock lock(&mu_);
    out.reserve(issues_.size());
    for (const auto& [key, issue] : issues_) out.push_back(issue);
  }
  // Most recent Last first, with Last compared as a string.
  std::sort(out.begin(), out.end(), [](const Issue& a, const Issue& b) { return a.Last > b.Last; });
  return out;
}

// Left in the map's iteration order, unlike Issues, which sorts its result.
std::vector<Issue> Activity::IssuesOf(const std::string& id) const {
  std::vector<Issue> out;
  MutexLock lock(&mu_);
  for (const auto& [key, issue] : issues_) {
    if (issue.JobID == id) out.push_back(issue);
  }
  return out;
}

bool Activity::HasIssue(const std::string& id, const std::string& path) const {
  std::string key = keyOf(id, path);
  if (key.empty()) return false;
  MutexLock lock(&mu_);
  return issues_.count(key) != 0;
}

std::optional<Issue> Activity::findIssue(const std::string& id, const std::string& path) const {
  std::string key = keyOf(id, path);
  if (key.empty()) return std::nullopt;
  MutexLock lock(&mu_);
  auto it = issues_.find(key);
  if (it == issues_.end()) return std::nullopt;
  return it->second;
}

Activity::Counts Activity::counts() const {
  // Today is the day that days_ gives for the clock's current time, so counts of other days are
  // left out. The third figure counts open Issues of every Job.
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  MutexLock lock(&mu_);
  const std::string& today = days_.day(seconds);
  auto count = [&](const std::map<std::string, int32_t>& perDay) {
    auto it = perDay.find(today);
    return it == perDay.end() ? 0 : it->second;
  };
  return Counts{count(successes_), count(failures_), static_cast<int32_t>(issues_.size())};
}

}  // namespace brantel
