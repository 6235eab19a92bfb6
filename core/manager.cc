#include "core/manager.h"

#include "core/data_folder.h"
#include "core/engine/temp_name.h"
#include "core/times.h"
#include "core/vocabulary.h"
#include "platform/system.h"

namespace brantel {

Manager::Manager(const std::string& dir, Options options)
    : env_(options.env),
      clock_(options.clock),
      settings_(env_, dir),
      jobs_(env_, dataFilePath(dir, DataFile::kJobs)),
      state_(env_, dataFilePath(dir, DataFile::kState)),
      folders_(env_, dataFilePath(dir, DataFile::kFolders)),
      history_(env_, clock_, dir, &signals_) {
  // Names this installation in its copies' temporary files, which a
  // destination shared with other machines tells apart by it.
  setInstallationTag(installationTag(hostName(), dir));
}

Manager::~Manager() {
  workers_.stopAll(kWaitAsLongAsNeeded);
  {
    MutexLock lock(&looksMu_);
    while (looks_ > 0) looksEnded_.wait(&looksMu_);
  }
  state_.compactIfCheap();
  history_.close();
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
  if (s.ok()) s = jobs_.load();
  if (s.ok()) s = state_.load();
  if (s.ok()) s = folders_.load();
  if (s.ok()) s = history_.open();
  return s;
}

void Manager::addEvent(Event x) {
  x.Time = rfc3339Local(clock_->now());
  // Read before the log's lock: settings are never read under it.
  const brantel::AlertSettings alerts = settings_.AlertSettings();
  history_.append(x, alerts);
}

brantel::Stats Manager::Stats() const {
  Activity::Counts c = history_.counts();
  brantel::Stats s;
  s.RunningJobs = workers_.count();
  s.Copying = copying_.load();
  s.SuccessToday = c.successToday;
  s.FailedAttemptsToday = c.failedToday;
  s.OpenErrors = c.openIssues;
  return s;
}

Status Manager::Dismiss(const std::string& id, const std::string& path) {
  std::optional<Issue> issue = history_.findIssue(id, path);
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
  std::optional<Job> j = jobs_.find(id);
  if (!j || !j->Enabled) return;
  // Job changes run one at a time and always stop first, so a registered
  // worker here would be a second one: Workers never starts it.
  const uint64_t generation = state_.generation(id);
  workers_.start(id, [this, j = *j, generation](std::stop_token ctx) {
    JobWorker(j, env_, clock_, &state_, &folders_, this, generation).run(ctx);
  });
}

void Manager::StartAll() {
  MutexLock change(&jobChange_);
  for (const Job& j : Jobs()) start(j.ID);
}

bool Manager::StopAll(std::chrono::milliseconds limit) {
  // Taken only to keep a Job change from starting a worker meanwhile; the
  // change itself never waits for a worker while it holds the lock.
  MutexLock change(&jobChange_);
  const bool ended = workers_.stopAll(limit);
  // A look at a saved Job's folders that a share still holds uses the
  // Manager too; nothing can stop it.
  MutexLock lock(&looksMu_);
  return ended && looks_ == 0;
}

}  // namespace brantel
