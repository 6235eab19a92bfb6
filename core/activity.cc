#include <algorithm>

#include "core/data_folder.h"
#include "core/manager.h"
#include "core/records_json.h"
#include "core/times.h"

namespace brantel {

void Manager::addEvent(Event x) {
  x.Time = rfc3339Local(clock_->now());
  std::lock_guard logLock(logmu_);

  std::string line;
  // After a crash or a failed write in the middle of a line, the file may end
  // without a line feed; ending that line first keeps this Event readable.
  if (logTorn_) line.push_back('\n');
  line += encodeEvent(x);
  line.push_back('\n');

  std::unique_ptr<WritableFile> file;
  Status s = env_->newWritableFile(path("activity.jsonl"), WriteMode::kAppend, kPrivateFile, &file);
  if (s.ok()) {
    size_t written = 0;
    s = file->write(line.data(), line.size(), &written);
    if (s.ok()) s = file->sync();
    Status c = file->close();
    if (s.ok()) s = c;
    logTorn_ = !s.ok();
  }
  if (!s.ok()) x.Message += "; LOG WRITE FAILED: " + s.message();

  Signal sig;
  {
    std::lock_guard lock(mu_);
    recent_.push_back(x);
    if (recent_.size() > kRecentLimit) recent_.pop_front();
    sig = account(x, false);
  }
  signals_.tryPush(std::move(sig));
}

Signal Manager::account(const Event& x, bool historical) {
  int64_t seconds = 0;
  static const std::string kNoDay;
  const std::string& day = parseRfc3339(x.Time, &seconds) ? days_.day(seconds) : kNoDay;
  if (x.Status == kSuccess) {
    successes_[day]++;
  } else if (x.Status == kFailure) {
    failures_[day]++;
  }

  if (x.JobID.empty() || x.Source.empty()) return Signal{};
  // The replay looks a key up for nearly every line; a reused buffer spares
  // an allocation each time.
  thread_local std::string key;
  key.assign(x.JobID);
  key.push_back('\0');
  key.append(x.Source);

  if (x.Status == kFailure) {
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

    Signal sig{"error", x.Job, static_cast<int32_t>(issues_.size()), false};
    if (alerts_.Errors) {
      TimePoint now = clock_->now();
      auto last = lastPopup_.find(x.JobID);
      if (last == lastPopup_.end() ||
          now - last->second >= std::chrono::minutes(alerts_.CooldownMinutes)) {
        sig.Notify = true;
        lastPopup_[x.JobID] = now;
      }
    }
    return sig;
  }

  if (x.Status == kSuccess || x.Status == kSkipped || x.Status == kRecovered ||
      x.Status == kDismissed) {
    if (issues_.erase(key) == 0) return Signal{};
    if (historical || x.Status == kDismissed) return Signal{};
    if (countIssues(x.JobID) != 0) return Signal{};
    return Signal{"recovery", x.Job, static_cast<int32_t>(issues_.size()), alerts_.Recovery};
  }
  return Signal{};
}

int Manager::countIssues(const std::string& id) const {
  int n = 0;
  for (const auto& [key, issue] : issues_) {
    if (issue.JobID == id) n++;
  }
  return n;
}

std::vector<Job> Manager::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

std::vector<Event> Manager::Events() const {
  std::lock_guard lock(mu_);
  return std::vector<Event>(recent_.rbegin(), recent_.rend());
}

std::vector<Issue> Manager::Issues() const {
  std::vector<Issue> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(issues_.size());
    for (const auto& [key, issue] : issues_) out.push_back(issue);
  }
  std::sort(out.begin(), out.end(), [](const Issue& a, const Issue& b) { return a.Last > b.Last; });
  return out;
}

brantel::Stats Manager::Stats() const {
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  const std::string& today = days_.day(seconds);
  auto count = [&](const std::map<std::string, int>& perDay) {
    auto it = perDay.find(today);
    return it == perDay.end() ? 0 : it->second;
  };
  brantel::Stats s;
  s.RunningJobs = static_cast<int32_t>(workers_.size());
  s.Copying = copying_;
  s.SuccessToday = count(successes_);
  s.FailedAttemptsToday = count(failures_);
  s.OpenErrors = static_cast<int32_t>(issues_.size());
  return s;
}

bool Manager::HasIssue(const std::string& id, const std::string& path) const {
  std::string key = keyOf(id, path);
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  return issues_.count(key) != 0;
}

Status Manager::Dismiss(const std::string& id, const std::string& path) {
  std::string key = keyOf(id, path);
  Issue issue;
  {
    std::lock_guard lock(mu_);
    auto it = key.empty() ? issues_.end() : issues_.find(key);
    if (it == issues_.end()) return Status::Error("issue not found");
    issue = it->second;
  }
  Event x;
  x.JobID = id;
  x.Source = path;
  x.Job = issue.Job;
  x.File = issue.File;
  x.Status = kDismissed;
  x.Code = "dismissed";
  addEvent(std::move(x));
  return Status();
}

void Manager::setCopying(int delta) {
  {
    std::lock_guard lock(mu_);
    copying_ += delta;
  }
  signals_.tryPush(Signal{"status", "", 0, false});
}

}  // namespace brantel
