#include "core/manager.h"

#include <algorithm>

#include "core/data_folder.h"
#include "core/records_json.h"
#include "core/times.h"
#include "core/vocabulary.h"

namespace brantel {

using nlohmann::json;

Manager::Manager(std::string dir, Options options)
    : data_(std::move(dir)),
      env_(options.env),
      clock_(options.clock),
      settings_(env_, data_),
      state_(env_, dataFilePath(data_, DataFile::kState)),
      log_(env_, dataFilePath(data_, DataFile::kActivity)),
      activity_(clock_),
      checkpoint_(env_, clock_, dataFilePath(data_, DataFile::kCheckpoint),
                  dataFilePath(data_, DataFile::kActivity)) {}

Manager::~Manager() {
  workers_.stopAll();
  saveCheckpoint();
}

void Manager::saveCheckpoint() {
  log_.atEnd([&](int64_t end) { checkpoint_.save(end, activity_, skippedLines_); });
}

Status Manager::NewManager(const std::string& dir, std::unique_ptr<Manager>* out, Options options) {
  if (options.env == nullptr) options.env = Env::Default();
  if (options.clock == nullptr) options.clock = Clock::Real();
  Status s = options.env->createDirs(dir, kPrivateDir);
  if (!s.ok()) return s;
  std::unique_ptr<Manager> m(new Manager(dir, options));
  s = m->load();
  if (!s.ok()) return s;
  *out = std::move(m);
  return Status();
}

Status Manager::load() {
  Status s = settings_.load();
  if (s.ok()) s = loadJobs();
  if (s.ok()) s = state_.load();
  if (s.ok()) s = loadActivity();
  return s;
}

Status Manager::loadActivity() {
  CheckpointData start;
  const bool resume = checkpoint_.load(&start);
  skippedLines_ = resume ? start.skipped : 0;
  size_t lines = 0;
  Status s = activity_.replay(log_, resume ? start.mark.offset : 0, resume ? &start.state : nullptr,
                              &skippedLines_, &lines);
  if (!s.ok()) return s;
  replayedLines_ = lines + (skippedLines_ - (resume ? start.skipped : 0));
  // A long reading is saved at once, so that a crash does not cost the next
  // start the same reading again.
  log_.atEnd(
      [&](int64_t end) { checkpoint_.noteLines(replayedLines_, end, activity_, skippedLines_); });
  return Status();
}

Status Manager::loadJobs() {
  const std::string file = dataFilePath(data_, DataFile::kJobs);
  std::string text;
  Status s = env_->readFile(file, &text);
  if (s.isNotFound()) return Status();
  if (!s.ok()) return s;
  json v;
  s = parseJsonDocument(text, &v);
  if (!s.ok()) return s;
  std::vector<Job> jobs;
  s = readJobList(v, &jobs);
  if (!s.ok()) return s;

  // Older files name "recursive" "subfolders" and "sha" "verifySha". The
  // document already parsed holds every entry's members as written, so it
  // serves as the raw view of the same bytes.
  bool upgraded = false;
  if (v.is_array()) {
    for (size_t i = 0; i < v.size() && i < jobs.size(); i++) {
      const json& entry = v[i];
      if (!entry.is_object()) continue;
      auto take = [&](const char* current, const char* older, bool* field) {
        if (entry.contains(current)) return;
        auto it = entry.find(older);
        if (it == entry.end()) return;
        upgraded = true;
        if (it->is_boolean()) *field = it->get<bool>();
      };
      take("recursive", "subfolders", &jobs[i].Recursive);
      take("sha", "verifySha", &jobs[i].SHA);
    }
  }
  {
    MutexLock lock(&jobsMu_);
    jobs_ = jobs;
  }
  if (!upgraded) return Status();
  s = backup(env_, file, text);
  if (!s.ok()) return s;
  return saveJSON(env_, file, encodeJobs(jobs));
}

void Manager::addEvent(Event x) {
  x.Time = rfc3339Local(clock_->now());
  // Read before the log's lock: settings are never read under it.
  const brantel::AlertSettings alerts = settings_.AlertSettings();
  log_.record(x, [&](const Event& recorded, int64_t end) {
    // Offered after every Event, also an empty one, so that the tray
    // refreshes after each.
    signals_.tryPush(activity_.record(recorded, alerts));
    checkpoint_.noteLines(1, end, activity_, skippedLines_);
  });
}

std::vector<Job> Manager::Jobs() const {
  MutexLock lock(&jobsMu_);
  return jobs_;
}

brantel::Stats Manager::Stats() const {
  Activity::Counts c = activity_.counts();
  brantel::Stats s;
  s.RunningJobs = workers_.count();
  s.Copying = copying_.load();
  s.SuccessToday = c.successToday;
  s.FailedAttemptsToday = c.failedToday;
  s.OpenErrors = c.openIssues;
  return s;
}

Status Manager::Dismiss(const std::string& id, const std::string& path) {
  std::optional<Issue> issue = activity_.findIssue(id, path);
  if (!issue) return Status::Error("issue not found");
  Event x;
  x.JobID = id;
  x.Source = path;
  x.Job = issue->Job;
  x.File = issue->File;
  x.Status = kDismissed;
  x.Code = codeName(EventCode::kDismissed);
  addEvent(std::move(x));
  return Status();
}

void Manager::setCopying(int delta) {
  copying_.fetch_add(delta);
  signals_.tryPush(Signal{SignalKind::kStatus, "", 0, false});
}

void Manager::start(const std::string& id) {
  Job j;
  {
    MutexLock lock(&jobsMu_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& x) { return x.ID == id; });
    if (it == jobs_.end() || !it->Enabled) return;
    j = *it;
  }
  // Job changes run one at a time and always stop first, so a registered
  // worker here would be a second one: Workers never starts it.
  workers_.start(
      id, [this, j](std::stop_token ctx) { JobWorker(j, env_, clock_, &state_, this).run(ctx); });
}

void Manager::StartAll() {
  MutexLock change(&jobChange_);
  for (const Job& j : Jobs()) start(j.ID);
}

void Manager::StopAll() {
  MutexLock change(&jobChange_);
  for (const Job& j : Jobs()) stop(j.ID);
  // Workers of Jobs no longer listed (none in practice) end too.
  workers_.stopAll();
}

}  // namespace brantel
