// Job workers: one thread per enabled Job that polls the source once a
// second, waits until files have settled, copies them one at a time and
// records and reports every outcome.

#include <algorithm>
#include <chrono>

#include "core/data_folder.h"
#include "core/manager.h"
#include "core/records_json.h"
#include "core/scan.h"
#include "core/transfer.h"
#include "platform/path.h"

namespace brantel {
namespace {

constexpr auto kPeriod = 1s;
constexpr auto kSettle = 2s;
constexpr auto kUnreadableRepeat = 30s;
constexpr int kSettledPasses = 3;

struct Sample {
  Stamp stamp;
  int count = 0;
  // The copy state's record of this version, once looked up. Only this
  // worker changes its Job's records while it runs, so the copy stays true
  // until the file changes or this worker records it anew.
  bool recorded = false;
  Stamp record;
};

struct Retry {
  int attempt = 0;
  TimePoint after{};
};

bool sameVersion(const Stamp& a, const Stamp& b) {
  return a.Bytes == b.Bytes && a.Modified == b.Modified;
}

Event jobEvent(const Job& j, const char* status, const char* code, std::string message = {}) {
  Event e;
  e.JobID = j.ID;
  e.Job = j.Name;
  e.Source = j.Source;
  e.Status = status;
  e.Code = code;
  e.Message = std::move(message);
  return e;
}

}  // namespace

Manager::~Manager() {
  std::map<std::string, std::unique_ptr<std::jthread>> running;
  {
    std::lock_guard lock(mu_);
    running.swap(workers_);
  }
  for (auto& [id, w] : running) {
    w->request_stop();
    w->join();
  }
}

void Manager::start(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& x) { return x.ID == id; });
  if (it == jobs_.end() || !it->Enabled) return;
  // Job changes run one at a time and always stop first, so a registered
  // worker here would be a second one: never start it.
  if (workers_.count(id)) return;
  Job j = *it;
  // The thread takes mu_ itself as it begins, so it waits for this registration.
  workers_[id] =
      std::make_unique<std::jthread>([this, j](std::stop_token ctx) { monitor(ctx, j); });
}

void Manager::stop(const std::string& id) {
  std::unique_ptr<std::jthread> w;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(id);
    if (it == workers_.end()) return;
    w = std::move(it->second);
    workers_.erase(it);
  }
  w->request_stop();
  w->join();
}

void Manager::StartAll() {
  std::lock_guard change(jobChange_);
  for (const Job& j : Jobs()) start(j.ID);
}

void Manager::StopAll() {
  std::lock_guard change(jobChange_);
  for (const Job& j : Jobs()) stop(j.ID);
  // Workers of Jobs no longer listed (none in practice) end too.
  std::vector<std::string> rest;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : workers_) rest.push_back(id);
  }
  for (const std::string& id : rest) stop(id);
}

Status Manager::writeState(std::unique_lock<std::mutex>& lock) {
  std::string text = encodeState(state_);
  lock.unlock();
  Status s = saveJSON(env_, path("state.json"), text);
  lock.lock();
  return s;
}

Status Manager::initialize(const Job& j, const FileMap& files) {
  std::lock_guard order(stateWrite_);
  std::unique_lock lock(mu_);
  if (state_.Initialized[j.ID]) return Status();
  auto& done = state_.Done[j.ID];
  std::vector<std::string> added;
  if (!j.Existing) {
    for (const auto& [path, x] : files) {
      if (done.count(path)) continue;
      Stamp s = x;
      s.Ignored = true;
      done.emplace(path, s);
      added.push_back(path);
    }
  }
  state_.Initialized[j.ID] = true;
  Status s = writeState(lock);
  if (!s.ok()) {
    state_.Initialized.erase(j.ID);
    for (const std::string& p : added) done.erase(p);
  }
  return s;
}

bool Manager::oldStamp(const std::string& id, const std::string& path, Stamp* out) const {
  std::lock_guard lock(mu_);
  auto job = state_.Done.find(id);
  if (job == state_.Done.end()) return false;
  auto it = job->second.find(path);
  if (it == job->second.end()) return false;
  *out = it->second;
  return true;
}

Manager::Staged Manager::stage(const std::string& id, const std::string& path, const Stamp& x) {
  std::lock_guard lock(mu_);
  auto& done = state_.Done[id];
  Staged undo{id, path, false, {}};
  auto it = done.find(path);
  if (it != done.end()) {
    undo.had = true;
    undo.previous = it->second;
    it->second = x;
  } else {
    done.emplace(path, x);
  }
  return undo;
}

Status Manager::saveStaged(const std::vector<Staged>& staged) {
  std::lock_guard order(stateWrite_);
  std::unique_lock lock(mu_);
  Status s = writeState(lock);
  if (!s.ok()) {
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
      auto& done = state_.Done[it->id];
      if (it->had) {
        done[it->path] = it->previous;
      } else {
        done.erase(it->path);
      }
    }
  }
  return s;
}

Status Manager::commit(const std::string& id, const std::string& path, const Stamp& x) {
  Staged undo = stage(id, path, x);
  return saveStaged({undo});
}

void Manager::monitor(std::stop_token ctx, const Job& j) {
  std::unordered_map<std::string, Sample> seen;
  std::unordered_map<std::string, Retry> failed;
  bool initialized = false;
  bool sourceBroken = HasIssue(j.ID, j.Source);
  TimePoint lastScan{};

  // Copies recorded in memory whose Events wait for the state write that
  // records them. A batch is saved with one write of "state.json" once it is
  // as old as the last write took, so that with a large state the writes
  // take at most about half of the time; with a small state every copy is
  // saved at once. An Event is reported only after its write.
  struct Pending {
    Staged undo;
    Event event;
    std::string status;
  };
  std::vector<Pending> pending;
  using Steady = std::chrono::steady_clock;
  Steady::duration lastSave{0};
  Steady::time_point batchStart{};

  auto flush = [&] {
    if (pending.empty()) return;
    std::vector<Staged> undo;
    undo.reserve(pending.size());
    for (const Pending& p : pending) undo.push_back(p.undo);
    auto began = Steady::now();
    Status s = saveStaged(undo);
    lastSave = Steady::now() - began;
    for (Pending& p : pending) {
      if (s.ok()) {
        p.event.Status = p.status;
        p.event.Code = p.status == kSkipped ? "fileSkipped" : "copied";
        failed.erase(p.undo.path);
      } else {
        // The copy is not recorded, so a later pass copies the file again;
        // its back-off stays as it was.
        p.event.Status = kFailure;
        p.event.Code = "stateWrite";
        p.event.Message = s.message();
      }
      addEvent(std::move(p.event));
    }
    pending.clear();
  };

  TimePoint next = clock_->now() + kPeriod;
  for (;;) {
    if (!clock_->waitUntil(next, ctx)) return;
    TimePoint now = clock_->now();
    // Passes never overlap; ticks missed during a long pass are not made up.
    next += kPeriod;
    if (next < now) next = now;

    FileMap files;
    Status s = collect(env_, j, &files);
    if (!s.ok()) {
      if (sourceBroken && now - lastScan <= kUnreadableRepeat) continue;
      addEvent(jobEvent(j, kFailure, "sourceUnreadable", s.message()));
      lastScan = now;
      sourceBroken = true;
      continue;
    }

    if (!initialized) {
      s = initialize(j, files);
      if (!s.ok()) {
        addEvent(jobEvent(j, kFailure, "stateWrite", s.message()));
        continue;
      }
    }

    if (sourceBroken || HasIssue(j.ID, j.Source)) {
      addEvent(jobEvent(j, kRecovered, "sourceRecovered"));
      sourceBroken = false;
    }

    for (auto& [path, scanned] : files) {
      if (ctx.stop_requested()) {
        flush();
        return;
      }
      Stamp x = scanned;

      Sample& sample = seen[path];
      if (sample.count > 0 && sameVersion(sample.stamp, x)) {
        sample.count++;
      } else {
        sample = Sample{x, 1};
        failed.erase(path);  // a changed file starts its attempts afresh
      }
      if (sample.count < kSettledPasses) continue;
      if (TimePoint(std::chrono::duration_cast<TimePoint::duration>(
              std::chrono::nanoseconds(x.Modified))) > now - kSettle) {
        continue;
      }

      if (!sample.recorded) sample.recorded = oldStamp(j.ID, path, &sample.record);
      const Stamp& old = sample.record;
      if (sample.recorded && sameVersion(old, x)) {
        if (old.Ignored) continue;
        FileInfo info;
        Status st = env_->stat(old.Target, &info);
        // With "skip" the destination file that was found there counts as
        // done whatever its size, so a skip is reported once, not every pass.
        if (st.ok() && (info.size == x.Bytes || j.Collision == "skip")) continue;
      }

      Retry retry;
      if (auto it = failed.find(path); it != failed.end()) retry = it->second;
      if (now < retry.after) continue;

      // Events of earlier copies are due before this one may take long.
      if (!pending.empty() && Steady::now() - batchStart >= lastSave) flush();

      retry.attempt++;
      TimePoint started = clock_->now();
      setCopying(+1);
      TransferResult r = transfer(ctx, env_, clock_, j, path, x);
      setCopying(-1);

      Event e;
      e.JobID = j.ID;
      e.Job = j.Name;
      e.Source = path;
      e.File = std::string(baseName(path));
      e.Destination = r.target;
      e.Bytes = x.Bytes;
      e.Attempt = retry.attempt;
      e.Duration =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started).count();

      if (!r.err.ok()) {
        if (ctx.stop_requested()) {
          flush();
          return;
        }
        e.Status = kFailure;
        e.Code = "transferFailed";
        e.Message = r.err.message();
        retry.after = clock_->now() + std::chrono::seconds(1LL << std::min(retry.attempt, 6));
        failed[path] = retry;
        addEvent(std::move(e));
        continue;
      }

      x.Target = r.target;
      x.Ignored = false;
      if (pending.empty()) batchStart = Steady::now();
      pending.push_back({stage(j.ID, path, x), std::move(e), r.status});
      sample.recorded = false;  // looked up again once the write has settled it
      if (Steady::now() - batchStart >= lastSave) flush();
    }
    flush();

    for (auto it = seen.begin(); it != seen.end();) {
      it = files.count(it->first) ? std::next(it) : seen.erase(it);
    }
    for (auto it = failed.begin(); it != failed.end();) {
      it = files.count(it->first) ? std::next(it) : failed.erase(it);
    }
    initialized = true;
  }
}

}  // namespace brantel
